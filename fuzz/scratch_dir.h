#pragma once

// The file-system side of the fuzz targets: a scratch directory below the
// current directory (the fuzz run's own folder, never the host's /tmp),
// holding the folder that each input writes into and, beside it, a folder
// that no input may change. A symbolic link inside the target folder points
// at that neighbour, so a walk that followed links would be seen.

#include <string>

namespace nestbox::fuzz {

class ScratchDir {
 public:
  // Makes the scratch directory; aborts the run when it cannot.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;

  // The folder for this input, emptied and reset to its starting state (the
  // link to the neighbour only).
  std::string const& ResetTarget();
  std::string const& Target() const { return target_; }
  std::string const& Root() const { return root_; }

  // Aborts when anything outside the target folder was added, removed or
  // changed since construction.
  void CheckNothingElseChanged() const;

 private:
  std::string root_;
  std::string target_;
  std::string neighbour_;
  std::string neighbourSnapshot_;
};

// Every entry beneath path, links not followed: name, type, mode, size.
std::string Snapshot(std::string const& path);
// Removes path and everything beneath it, opening up directories that an
// input left without permissions; never follows a link.
void RemoveTree(std::string const& path);

}  // namespace nestbox::fuzz
