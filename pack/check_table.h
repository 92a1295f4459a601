#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/sha1.h"

// A deliverable's record table: what `nestbox-pack --verify` needs to name
// the part of a damaged deliverable that changed. The build identity (a
// SHA-1 of the whole file) tells whether any byte changed; this table tells
// where. It lies in the unloaded section CHECK_SECTION at the end of the
// file, behind the section headers, so the launcher never maps it and
// --list and --extract, which read `.nestbox`, do not see it.
//
// Layout, integers little-endian:
//   magic[8] "NBCHECK1"
//   fileSize:u64 streamOffset:u64 streamSize:u64 partCount:u32 recordCount:u64
//   partCount  x { part:u8 offset:u64 size:u64 sha1[20] }
//              the parts of the file outside the stream and this table, the
//              build-id note's descriptor read as zeros
//   recordCount x { length:u32 crc32c:u32 }
//              every record of the stream in order, end to end from
//              streamOffset, whatever its kind
//   sectionSize:u64 magic[8] "NBCHECK1" sha1[20]
//              the last 20 bytes are the SHA-1 of all the section's bytes
//              before them; the section ends the file, so a reader finds it
//              from the file's end as well as through the section headers
inline constexpr char CHECK_SECTION[] = ".nestbox.check";

// The parts of a deliverable outside its contents stream, in file order.
enum class OutsidePart : std::uint8_t {
  LAUNCHER = 1,         // ELF headers, launcher code and data, the build-id note
  CONTENTS_HEADER = 2,  // the stream's length at the start of `.nestbox`
  ENTRY_NAME = 3,       // the entry name behind the stream, and padding
  SECTION_HEADERS = 4,  // the unloaded sections and the section headers
};

// How --verify names a part in its messages.
std::string_view PartDescription(OutsidePart part);

struct PartCheck {
  OutsidePart part = OutsidePart::LAUNCHER;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  Sha1::Digest digest{};
};

struct RecordCheck {
  std::uint32_t length = 0;
  std::uint32_t crc = 0;
};

struct CheckTable {
  std::uint64_t fileSize = 0;
  std::uint64_t streamOffset = 0;
  std::uint64_t streamSize = 0;
  std::vector<PartCheck> parts;
  std::vector<RecordCheck> records;
};

// The section's bytes for `table`.
std::string EncodeCheckTable(CheckTable const& table);

// The bytes EncodeCheckTable gives for a table of that many parts and records.
std::uint64_t CheckTableSize(std::uint64_t partCount, std::uint64_t recordCount);

// The table that `section` holds, or nullopt when its own digest or its
// shape does not hold: a damaged table is not trusted for anything.
std::optional<CheckTable> DecodeCheckTable(std::string_view section);

// The section at the end of `image`, as its trailer gives it, or an empty
// view when the image does not end with one.
std::string_view CheckSectionAtEnd(std::string_view image);
