#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "support/paths.h"
#include "support/syslogger.h"
#include "support/system_error.h"
#include "workdir/extracted_app.h"
#include "workdir/lock_file.h"
#include "workdir/private_dir.h"
#include "workdir/sweep.h"

void ExtractedApp::Cleanup() {
  if (parentDir.empty() || !dirFd) return;
  // A directory of this run's own has no lock file: no other run knows it.
  std::optional<LockFile> lock;
  if (!privateRun) lock.emplace(GetLockFilePath());

  // Under the lock file no run of this user can take up the directory; a
  // failed exclusive try means that a run, or something the application left
  // running, still holds a shared lock on it.
  // The unlocks here are not checked: an unlock of a descriptor we hold open
  // never waits and has nothing to fail on.
  ::flock(dirFd.get(), LOCK_UN);
  if (::flock(dirFd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      ThrowSystemError("Failed to lock working directory for exclusive access");
    }
    keepContents = true;
  }

  if (!keepContents) {
    // The exclusive lock stays until the directory is gone, so that no run
    // can take it up meanwhile, whatever lock file it waits on.
    try {
      Log("Erasing contents at " + dirPath);
      EraseDirContents(dirFd.get());
      RemoveWorkingDirectory();
    } catch (std::exception const&) {
      ::flock(dirFd.get(), LOCK_UN);
      throw;
    }
    if (!privateRun) SweepLeftoverWorkingDirs(parentDir, execName, userName);
  }
  ::flock(dirFd.get(), LOCK_UN);
  dirFd.reset();
}

void ExtractedApp::RemoveWorkingDirectory() const {
  RemoveEmptiedDirectory(dirPath, dirFd.get());
}

ExtractedApp::~ExtractedApp() {
  try {
    Cleanup();
  } catch (std::exception const& error) {
    g_logger.LogError(error);
  }
  // A release that failed left the descriptor open for another try; there
  // is none after this one, and dirFd closes it.
}
