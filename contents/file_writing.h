#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "contents/extraction.h"
#include "contents/packed_data.h"

// The two ways a fresh extraction writes a regular file beneath dirFd at
// `path` (opened without following links, with `mode`): from its data in
// place in the image, or from the blocks of packed data that hold it. When
// the record that `reader` reads next is the file's times record, both set
// the time before closing the file and read past that record. Both raise
// "Failed to open file", "Failed to write to file", "Failed to set
// modification time" or "Failed to close file" with the call's errno.
void WriteFile(int dirFd, std::string const& path, char const* data, std::uint64_t size,
               mode_t mode, Creation creation, ContentsReader& reader);
void WritePackedFile(int dirFd, std::string const& path, std::uint64_t size, mode_t mode,
                     Creation creation, PackedData& packed, ContentsReader& reader);
