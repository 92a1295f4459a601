#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "contents/contents_reader.h"

// One record of a contents stream.
//
// Grammar (integers unsigned little-endian, nothing aligned, no header):
//
//   stream    = { record }                     ends exactly at the last byte
//   record    = name:string kind:byte body
//   string    = length:u32 bytes[length]
//
//   kind 0x00 file       body = parent:string size:u64 mode:u32 data[size]
//   kind 0x4C 'L' link   body = parent:string target:string
//   kind 0x48 'H' hard   body = parent:string target:string
//   kind 0x54 'T' times  body = seconds:u64 nanoseconds:u32
//   any other kind       body = mode:u32       a directory (a producer writes 1)
//
// A directory's name is its path below the top ("." is the top itself); a
// file's, link's or hard link's name is its name inside `parent` ("." for the
// top). Every directory record comes before what lies inside it.
//
// A symbolic link ('L') is created with `target` as it is. The target must be
// relative and stay inside the tree as a path: ".." components only at its
// start and no more of them than the link's directory is deep, so that no
// link, followed through any others, leads out.
//
// A hard link ('H') is a second name of the file that an earlier file record
// made: `target` is that record's path below the top, plain components only.
//
// A times record ('T') carries the modification time of the entry whose path
// below the top is its name, as seconds since 1970 (two's complement) and
// nanoseconds below 1e9; never for the top itself. A producer puts it after
// the entry, and a directory's after everything inside it, so that creating
// entries does not change a time already set.
//
// Streams of directory and file records alone (flags 0 and 1) are the
// streams that every earlier kit wrote; they read as they always did.
// A record that breaks these rules fails with "Invalid contents buffer", as
// one cut short does.
enum class RecordKind : std::uint8_t {
  FILE = 0x00,
  DIRECTORY = 0x01,
  SYMLINK = 0x4C,
  HARD_LINK = 0x48,
  TIMES = 0x54,
};

struct ContentsRecord {
  std::string name;
  RecordKind kind = RecordKind::FILE;
  bool isDirectory = false;  // kind == DIRECTORY
  std::string parent;  // files and links
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // files and directories: as stored, every bit
  char const* data = nullptr;  // files only: `size` bytes in place
  std::string target;  // links: the link's text; hard links: a file's path
  std::int64_t seconds = 0;  // times only
  std::uint32_t nanoseconds = 0;

  // Where the entry lands below the top: a directory's or times record's
  // name; for the others the name joined to its parent.
  std::string Path() const;
};

// Bytes a record takes besides its names, targets and file data.
inline constexpr std::uint64_t DIRECTORY_RECORD_OVERHEAD = 4 + 1 + 4;
inline constexpr std::uint64_t FILE_RECORD_OVERHEAD = 4 + 1 + 4 + 8 + 4;
inline constexpr std::uint64_t LINK_RECORD_OVERHEAD = 4 + 1 + 4 + 4;
inline constexpr std::uint64_t TIMES_RECORD_OVERHEAD = 4 + 1 + 8 + 4;

// Reads the next record; false at the end of the stream. A record cut short
// or against the rules above fails with "Invalid contents buffer".
bool ReadContentsRecord(ContentsReader& reader, ContentsRecord& record);

// Whether a symbolic link at linkPath (below the top) with this target stays
// inside the tree by the rule above. nestbox-pack asks the same to decide
// whether a link is carried as a link.
bool SymlinkStaysInside(std::string_view linkPath, std::string_view target);

// A path of plain components: not empty, no leading or doubled slash, no ".",
// "..", or NUL byte.
bool IsPlainRelativePath(std::string_view path);
