#pragma once

#include <string>

#include "contents/embedded_contents.h"

// The contents section (contents/embedded_contents.h) as an assembler file,
// for a deliverable linked from the launcher library rather than written by
// the deliverable writer. The section is 8-aligned, so the stream starts at
// an address that is 4 modulo 8 and no reader of it can get away with
// assuming alignment. An aligned deliverable's section is aligned to
// DATA_ALIGNMENT instead, which puts the stream CONTENTS_HEADER_SIZE bytes
// past a multiple of it in the file as well (a loadable section's file
// offset and address agree modulo the page size).

// Assembler source (for the C preprocessor or plain `as`) that defines
// _nestbox_contents, the section above, taking the stream
// in with .incbin from streamPath. streamPath may hold any byte but NUL;
// entryName is emitted byte by byte.
std::string ContentsAssembly(std::string const& streamPath, std::string const& entryName,
                             bool aligned = false);
