#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "contents/extraction.h"
#include "contents/packed_data.h"

// The two ways a fresh extraction writes a regular file beneath dirFd at
// `path` (opened without following links, with `mode`): from its data in
// place in the image, or from the blocks of packed data that hold it. Both
// raise "Failed to open file", "Failed to write to file" or "Failed to close
// file" with the call's errno.
void WriteFile(int dirFd, std::string const& path, char const* data, std::uint64_t size,
               mode_t mode, Creation creation);
void WritePackedFile(int dirFd, std::string const& path, std::uint64_t size, mode_t mode,
                     Creation creation, PackedData& packed, ContentsReader& reader);
