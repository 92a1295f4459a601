#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pack/ready_launcher.h"

// Where a deliverable's parts go: a copy of the ready launcher up to its
// contents section; the section grown to hold the stream's length, the
// stream and the entry name with its NUL, which the launcher's last
// segment now maps as well; zeros up to `tailOffset`; then the launcher's
// unloaded sections and section headers, moved by `tailShift`; with a
// record table, the table behind them (pack/check_section_layout.h).
struct DeliverableLayout {
  std::uint64_t contentsSize = 0;
  std::uint64_t tailShift = 0;
  std::uint64_t tailOffset = 0;
  std::uint64_t fileSize = 0;
};

// Raises a PackError naming outputPath when the sizes overflow.
DeliverableLayout LayOutDeliverable(ReadyLauncher const& launcher, std::uint64_t streamSize,
                                    std::uint64_t entryNameSize, std::string const& outputPath);

// Writes a deliverable into `fd`, an empty file open for reading and
// writing: the launcher and the contents as laid out above, the stream by
// `writeStream`, which must write exactly `streamSize` bytes at the file's
// position. Last, the GNU build-id note gets the SHA-1 digest of the whole
// file with the note's descriptor zeroed, as `ld --build-id=sha1` names a
// build, so that the same launcher and contents give the same bytes.
// With `withCheckTable`, the deliverable also gets its record table
// (pack/check_table.h), which --verify reads to name a damaged record;
// without, the bytes are those of kits before the table. Memory stays
// bounded whatever the stream's size, but for the table's 8 bytes a record.
// Raises a PackError naming outputPath.
void WriteDeliverable(ReadyLauncher const& launcher, std::uint64_t streamSize,
                      std::string const& entryName,
                      std::function<void(int fd)> const& writeStream, int fd,
                      std::string const& outputPath, bool withCheckTable);
