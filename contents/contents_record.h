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
//   kind 0x45 'E' set    body = value:string     (settings of the entry:
//   kind 0x50 'P' prepend body = value:string     see below)
//   kind 0x41 'A' argument body = value:string
//   kind 0x5A 'Z' block  body = original:u64 stored:u64 frame[stored]
//   kind 0x43 'C' packed body = parent:string size:u64 mode:u32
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
// Compressed file data lies in blocks ('Z'), each one zstd frame that
// decodes to `original` bytes (1 to MAX_BLOCK_SIZE; the frame states that
// size and carries its checksum). A block's name is empty. Decoded and
// joined in stream order, the blocks are the data of the packed file
// records ('C') end to end, each a file like a kind 0 record without its
// data in place. The blocks that hold a packed file's data come before its
// record or right after it, a block comes only when every byte decoded
// before it is used, and the stream ends with every decoded byte used
// (contents/block_ledger.h): so a file of many blocks is written as its
// blocks are decoded, small files share one block, and a walk holds one.
//
// Settings ('E', 'P', 'A') are not entries of the tree: they say how the
// launcher starts the entry. A set record ('E') gives the variable that its
// name names the value; a prepend record ('P') puts the value in front of
// the variable's value then, joined with ':', or sets it when the variable
// is unset or empty; an argument record ('A'), whose name is empty, adds the
// value as one fixed argument. The launcher applies them in stream order,
// environment after its own variables, arguments before the caller's. A
// variable's name holds no '=' or NUL and is neither LD_LIBRARY_PATH nor one
// beginning with NESTBOX_; a value holds no NUL, and each '{' in it starts
// "{dir}", the working directory's path, or "{{", one '{'
// (contents/entry_setting_rules.h). They stand right after the first record:
// the launcher reads no further for them, so that the pages of a large
// stream stay untouched once extracted. One elsewhere is checked like any
// record and has no effect.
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
  SET_VARIABLE = 0x45,
  PREPEND_VARIABLE = 0x50,
  ARGUMENT = 0x41,
  BLOCK = 0x5A,
  PACKED_FILE = 0x43,
};

// The most bytes one block may decode to: what a launcher holds in memory
// for one block while it extracts (nestbox-pack writes blocks of 4 MiB).
inline constexpr std::uint64_t MAX_BLOCK_SIZE = std::uint64_t{16} << 20;

// Whether records of this kind are settings of the entry, not entries.
constexpr bool IsSetting(RecordKind kind) {
  return kind == RecordKind::SET_VARIABLE || kind == RecordKind::PREPEND_VARIABLE ||
         kind == RecordKind::ARGUMENT;
}

struct ContentsRecord {
  std::string name;
  RecordKind kind = RecordKind::FILE;
  bool isDirectory = false;  // kind == DIRECTORY
  std::string parent;  // files and links
  std::uint64_t size = 0;  // files: the data's; blocks: decoded
  std::uint32_t mode = 0;  // files and directories: as stored, every bit
  // Files of kind 0: `size` bytes in place; blocks: the frame,
  // `storedSize` bytes.
  char const* data = nullptr;
  std::uint64_t storedSize = 0;
  // Links: the link's text; hard links: a file's path; settings: the value
  // as stored, placeholders unexpanded.
  std::string target;
  std::int64_t seconds = 0;  // times only
  std::uint32_t nanoseconds = 0;

  // A regular file, its data in place or in blocks.
  bool IsFile() const { return kind == RecordKind::FILE || kind == RecordKind::PACKED_FILE; }

  // Where the entry lands below the top: a directory's or times record's
  // name; for the others the name joined to its parent.
  std::string Path() const;
};

// Bytes a record takes besides its names, targets and file data.
inline constexpr std::uint64_t DIRECTORY_RECORD_OVERHEAD = 4 + 1 + 4;
inline constexpr std::uint64_t FILE_RECORD_OVERHEAD = 4 + 1 + 4 + 8 + 4;
inline constexpr std::uint64_t LINK_RECORD_OVERHEAD = 4 + 1 + 4 + 4;
inline constexpr std::uint64_t TIMES_RECORD_OVERHEAD = 4 + 1 + 8 + 4;
inline constexpr std::uint64_t SETTING_RECORD_OVERHEAD = 4 + 1 + 4;
inline constexpr std::uint64_t BLOCK_RECORD_OVERHEAD = 4 + 1 + 8 + 8;
inline constexpr std::uint64_t PACKED_FILE_RECORD_OVERHEAD = 4 + 1 + 4 + 8 + 4;

// Reads the next entry of the tree, passing over settings; false at the end
// of the stream. A record cut short or against the rules above, a setting
// included, fails with "Invalid contents buffer".
bool ReadContentsRecord(ContentsReader& reader, ContentsRecord& record);

// The same, settings included: for the readers that show or apply them.
bool ReadStreamRecord(ContentsReader& reader, ContentsRecord& record);

// Whether a symbolic link at linkPath (below the top) with this target stays
// inside the tree by the rule above. nestbox-pack asks the same to decide
// whether a link is carried as a link.
bool SymlinkStaysInside(std::string_view linkPath, std::string_view target);

// A path of plain components: not empty, no leading or doubled slash, no ".",
// "..", or NUL byte.
bool IsPlainRelativePath(std::string_view path);
