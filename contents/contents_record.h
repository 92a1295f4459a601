#pragma once

#include <cstdint>
#include <string>

#include "contents/contents_reader.h"

// One record of a contents stream. A directory record is its name, a flag of
// 1 and its mode; a file record is its name, a flag of 0, its parent
// directory, its size, its mode and then its bytes. Names and parents are
// a 32-bit length and the bytes; "." names the top.
struct ContentsRecord {
  std::string name;
  bool isDirectory = false;
  std::string parent;  // files only
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // as stored, every bit
  char const* data = nullptr;  // files only: `size` bytes in place

  // Where the entry lands below the top: a directory's name; a file's name
  // joined to its parent.
  std::string Path() const;
};

// Bytes a record takes besides its names and file data.
inline constexpr std::uint64_t DIRECTORY_RECORD_OVERHEAD = 4 + 1 + 4;
inline constexpr std::uint64_t FILE_RECORD_OVERHEAD = 4 + 1 + 4 + 8 + 4;

// Reads the next record; false at the end of the stream. A record cut short
// fails as the reader does, with "Invalid contents buffer".
bool ReadContentsRecord(ContentsReader& reader, ContentsRecord& record);
