#pragma once

#include <cstdint>
#include <string>

#include "pack/ready_launcher.h"

// Where a deliverable's record table (pack/check_table.h) goes: behind the
// launcher's unloaded sections, whose name table is rewritten with one more
// name, and behind the section headers, which gain one more header, so that
// the table ends the file. Offsets are relative to the start of the moved
// tail (DeliverableLayout::tailOffset).
struct CheckSectionPlan {
  // The moved tail's bytes that are kept: the section data before the
  // section name table, or all of it when that table is not the last.
  std::uint64_t keptTail = 0;
  // The section name table as it is rewritten, and where it goes.
  std::string names;
  std::uint64_t namesIndex = 0;
  std::uint32_t checkNameOffset = 0;
  std::uint64_t sectionTable = 0;
  // Where the record table starts: right behind the section headers.
  std::uint64_t checkSection = 0;
};

// Raises a PackError naming outputPath when the launcher's section headers
// are not its last bytes or cannot take one more.
CheckSectionPlan PlanCheckSection(ReadyLauncher const& launcher, std::string const& outputPath);

// The moved tail (as the writer fixed it for the grown contents) rewritten
// per `plan`, `tailOffset` being where it lies in the deliverable, with the
// header of a record table of `checkSize` bytes. The file header's section
// table offset and count are the caller's to set.
std::string TailWithCheckSection(std::string const& movedTail, ReadyLauncher const& launcher,
                                 CheckSectionPlan const& plan, std::uint64_t tailOffset,
                                 std::uint64_t checkSize, std::string const& outputPath);
