#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A deliverable's build identity is the GNU build-id note that the link
// computes over the whole output file: it changes with any byte of the
// carried contents, the entry name or the launcher code, and it is the same
// for byte-identical deliverables (a reproducible re-pack, a copy).

// The descriptor of the first GNU build-id note among the notes that lie end
// to end in `notes` (the bytes of one PT_NOTE segment, whose alignment,
// 4 or 8, also pads each note's name and descriptor). Empty when there is
// none, or when a note does not fit in what is left.
std::string_view FindGnuBuildId(std::string_view notes, std::uint64_t alignment);

// The build-id of the running executable, from its own program headers as
// loaded (no file is opened). Raises std::runtime_error when the link made
// none, so that no run can take another build's directory for its own.
std::string const& OwnBuildIdentity();

// Lower-case hexadecimal, two digits per byte.
std::string HexText(std::string_view bytes);
