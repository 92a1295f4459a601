#include "workdir/sweep.h"

#include <fcntl.h>
#include <sys/file.h>

#include <exception>

#include "support/paths.h"
#include "support/syslogger.h"
#include "support/unique_fd.h"
#include "workdir/extracted_app.h"
#include "workdir/private_dir.h"

namespace {

// EraseIfUnheld for the entry called name in the directory open at parentFd,
// whose path is parentDir (empty when name is a whole path, with AT_FDCWD).
bool EraseIfUnheldAt(int parentFd, std::string const& parentDir,
                     std::string const& name) {
  UniqueFd directory(OpenPrivateDirectoryAt(parentFd, name));
  if (!directory) return false;
  // Held exclusively until the directory is gone, so that no run can take it
  // up meanwhile, whatever lock file it waits on.
  if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) return false;
  Log("Erasing contents at " +
      (parentDir.empty() ? name : MergePath(parentDir, name)));
  ExtractedApp::EraseDirContents(directory.get());
  RemoveEmptiedDirectoryAt(parentFd, name, directory.get());
  return true;
}

}  // namespace

bool EraseIfUnheld(std::string const& path) {
  return EraseIfUnheldAt(AT_FDCWD, "", path);
}

void SweepLeftoverWorkingDirs(std::string const& parentDir,
                              std::string const& launcherName,
                              std::string const& userName) {
  // Every release looks at all attempt names, and nearly all of them are
  // absent: looking each up as one name in the parent, rather than walking
  // the parent's whole path again, keeps that cheap. Every step on a
  // leftover goes through the parent held open too, so the sweep stays in
  // that one directory, and reaches a leftover whose whole path would be
  // too long to name.
  UniqueFd parent(
      ::open(parentDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A parent we cannot open holds nothing we could reach by its path either.
  if (!parent) return;
  for (int attempt = 0; attempt <= ExtractedApp::LAST_ATTEMPT; ++attempt) {
    std::string const name =
        ExtractedApp::CreateWorkingDirName(launcherName, userName, attempt);
    try {
      EraseIfUnheldAt(parent.get(), parentDir, name);
    } catch (std::exception const& error) {
      g_logger.LogError(error);
    }
  }
}
