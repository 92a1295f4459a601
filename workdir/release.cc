#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "support/paths.h"
#include "support/syslogger.h"
#include "support/system_error.h"
#include "workdir/background_erasure.h"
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
    Log("Erasing contents at " + dirPath);
    // Moved aside under the lock file, the directory's name is free for the
    // next run at once, and its erasure need not hold up the caller.
    UniqueFd parent;
    if (!privateRun) parent.reset(::open(parentDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string movedName;
    bool const moved = parent && MoveAside(parent.get(), movedName);
    if (!moved) EraseHeldDirectory(-1, "");
    // A parent we cannot open holds nothing the sweep could reach.
    if (parent) SweepLeftoverWorkingDirsAt(parent.get(), parentDir, execName, userName);
    if (moved) {
      lock.reset();  // the erasing process needs only the directory's lock
      if (EraseInBackground(parent.get(), movedName, dirFd.get())) {
        // The exclusive lock belongs to the description that the erasing
        // process shares: an unlock here would take it from that process
        // too, and let a sweep erase the same tree beside it. Only closed.
        dirFd.reset();
        return;
      }
      EraseHeldDirectory(parent.get(), movedName);
    }
  }
  ::flock(dirFd.get(), LOCK_UN);
  dirFd.reset();
}

void ExtractedApp::EraseHeldDirectory(int parentFd, std::string const& name) {
  // The exclusive lock stays until the directory is gone, so that no run
  // can take it up meanwhile, whatever lock file it waits on.
  try {
    EraseDirContents(dirFd.get());
    if (parentFd < 0) {
      RemoveWorkingDirectory();
    } else {
      RemoveEmptiedDirectoryAt(parentFd, name, dirFd.get());
    }
  } catch (std::exception const&) {
    ::flock(dirFd.get(), LOCK_UN);
    throw;
  }
}

bool ExtractedApp::MoveAside(int parentFd, std::string& movedName) const {
  std::string const name = GetName(dirPath);
  struct stat named;
  struct stat held;
  // Only while the name still leads to the directory we hold.
  if (::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(dirFd.get(), &held) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return false;
  }
  for (int number = 0; number < MOVED_NAMES; ++number) {
    movedName = CreateMovedDirName(execName, userName, number);
    if (::renameat2(parentFd, name.c_str(), parentFd, movedName.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return true;
    }
    // Taken by a directory still being erased, or by anything else.
    if (errno != EEXIST) return false;
  }
  return false;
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
