#pragma once

#include <cstdint>

#include "support/little_endian.h"

// A deliverable's contents section, as the producer fills it in:
//   offset 0   uint64 little-endian: the stream's length
//   offset 8   uint32: zero
//   offset 12  the contents stream
//              then the entry executable's name and one NUL
// The launcher finds the section by the symbol _nestbox_contents. The stream's
// length is read from the section at run time rather than fixed by the link,
// so the same ready launcher serves every deliverable: nestbox-pack appends
// the contents to it and fills in the length. The section is the last thing
// the launcher maps, on a page boundary of its own.
inline constexpr char CONTENTS_SECTION[] = ".nestbox";
inline constexpr unsigned CONTENTS_HEADER_SIZE = 12;

extern "C" {
extern char const _nestbox_contents[];
}

inline char const* EmbeddedStreamBegin() { return _nestbox_contents + CONTENTS_HEADER_SIZE; }

inline char const* EmbeddedStreamEnd() {
  return EmbeddedStreamBegin() + LoadLittleEndian<std::uint64_t>(_nestbox_contents);
}

// The NUL-terminated name right behind the stream's last byte.
inline char const* EmbeddedEntryName() { return EmbeddedStreamEnd(); }
