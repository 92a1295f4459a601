#pragma once

#include <string>

// What `nestbox-pack --verify` finds: whether every byte of a deliverable is
// as it was written, and if not, where it was damaged.
struct Verification {
  bool intact = false;
  // "PATH: intact (build-id HEX)", or "PATH: damaged: WHERE".
  std::string message;
};

// Recomputes the deliverable's build identity (the SHA-1 of the whole file
// with the build-id note's descriptor zeroed) and compares it with its note.
// When they differ, names the first damaged part through the record table
// that nestbox-pack writes into every deliverable but those packed with
// --classic-stream; without one, the first record that no longer parses, or
// that the record cannot be named. Raises a PackError naming `path` for a
// file that cannot be read or is not a deliverable.
Verification VerifyDeliverable(std::string const& path);
