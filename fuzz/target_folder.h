#pragma once

// The file-system side of the fuzz targets: a scratch directory below the
// current directory (the fuzz run's own folder, never the host's /tmp),
// holding the folder that each input writes into and, beside it, a folder
// that no input may change. A symbolic link inside the target folder points
// at that neighbour, so a walk that followed links would be seen.

#include <cstddef>
#include <cstdint>
#include <string>

#include "sandbox/scratch_dir.h"

namespace nestbox::fuzz {

// Every failure to set up or check the folders aborts the run.
class TargetFolder {
 public:
  TargetFolder();

  // The folder for this input, emptied and reset to its starting state (the
  // link to the neighbour only).
  std::string const& Reset();

  // Aborts when anything outside the target folder was added, removed or
  // changed since construction.
  void CheckNothingElseChanged() const;

 private:
  sandbox::ScratchDir scratch_;
  std::string target_;
  std::string neighbour_;
  std::string neighbourSnapshot_;
};

// Writes an input's bytes to a new file at path; aborts on failure.
void WriteInputFile(std::string const& path, std::uint8_t const* data, std::size_t size);

}  // namespace nestbox::fuzz
