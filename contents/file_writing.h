#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "contents/extraction.h"
#include "contents/packed_data.h"

// The producer puts a file's times record right after it. Taken with the
// file and set through its descriptor while it is still open, the time
// spares finding the file again beneath the directory: two calls of the six
// a small file takes. When the record that `reader` reads next is the times
// record of `path`, returns its time and reads past it; otherwise (also when
// it does not parse) leaves the record to the walk.
std::optional<timespec> TakeTimeRecordedNext(std::string const& path, ContentsReader& reader);

// The two ways a fresh extraction writes a regular file beneath dirFd at
// `path` (opened without following links, with `mode`): from its data in
// place in the image, with its time if given, or from the blocks of packed
// data that hold it, taking its time from the record after them. Both raise
// "Failed to open file", "Failed to write to file", "Failed to set
// modification time" or "Failed to close file" with the call's errno.
void WriteFile(int dirFd, std::string const& path, char const* data, std::uint64_t size,
               mode_t mode, Creation creation, std::optional<timespec> const& modified);
void WritePackedFile(int dirFd, std::string const& path, std::uint64_t size, mode_t mode,
                     Creation creation, PackedData& packed, ContentsReader& reader);
