#pragma once

#include <string>

// Erases the working directories that runs of one launcher and one user left
// behind in a parent directory (killed runs, extract-only runs, directories
// kept for helpers that have ended since): every attempt name, and every
// name a release moved a directory aside to (background_erasure.h), that
// holds a private directory of the effective user that no run holds, found
// in one reading of the parent. Anything held,
// foreign, not private or not a directory (a link included) is left alone.
// Called under the parent's lock file. Failures are logged, never raised:
// what one leftover refuses does not stop the others or fail the run.
void SweepLeftoverWorkingDirs(std::string const& parentDir,
                              std::string const& launcherName,
                              std::string const& userName);
// The same in the parent directory open at parentFd (O_PATH will do), whose
// path is parentDir.
void SweepLeftoverWorkingDirsAt(int parentFd, std::string const& parentDir,
                                std::string const& launcherName,
                                std::string const& userName);

// Takes the leftover at path if it is private to the effective user and no
// run holds it: erases its contents and removes it while holding its
// exclusive lock, logging "Erasing contents at " and the path. Returns
// whether it was erased; raises when the erasure itself fails.
bool EraseIfUnheld(std::string const& path);
