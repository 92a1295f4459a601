#pragma once

#include <cstdint>
#include <string>

// The ready launcher: the launcher built once with the kit, with its link
// options and hardening, whose last loaded bytes are an empty contents
// section (contents/embedded_contents.h) in a read-only segment of its own.
// A deliverable is a copy of it with the contents appended and that
// section and segment grown over them (pack/deliverable_writer.h).
struct ReadyLauncher {
  std::string path;
  // The whole file: a few megabytes at most, whatever the payload.
  std::string image;
  // Taken from the launcher, not from this machine: a launcher for another
  // machine type makes deliverables for that machine.
  std::uint16_t machine = 0;
  // Where the contents section lies in the file (on a page boundary), its
  // size there, and where its section header and the program header of the
  // segment that ends with it are.
  std::uint64_t contentsOffset = 0;
  std::uint64_t contentsSize = 0;
  std::uint64_t contentsSectionHeader = 0;
  std::uint64_t contentsProgramHeader = 0;
  // The section header table, which lies behind the contents section.
  std::uint64_t sectionTableOffset = 0;
  std::uint64_t sectionCount = 0;
  // The descriptor of the GNU build-id note, which the writer fills in.
  std::uint64_t buildIdOffset = 0;
  std::uint64_t buildIdSize = 0;
  // The largest alignment that the sections behind the contents section
  // (the unloaded ones: symbols, names) and the section header table ask
  // for: they move by a multiple of it.
  std::uint64_t tailAlignment = 0;

  // Where the bytes behind the contents section start.
  std::uint64_t tailOffset() const { return contentsOffset + contentsSize; }
};

// The ready launcher installed beside this tool, at
// <bindir>/../lib/nestbox/nestbox-launcher, in the build tree as after
// installation. Raises a PackError when it is not there.
std::string ReadyLauncherPath();

// Reads and checks the launcher at `path`. Raises a PackError naming it
// when it cannot be read or lacks the shape above.
ReadyLauncher ReadReadyLauncher(std::string const& path);
