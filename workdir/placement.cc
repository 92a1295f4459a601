// Placement of the working directory: the parent directory, then the
// attempts at its names, each creating, reusing or reclaiming one directory.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "support/paths.h"
#include "support/private_to_user.h"
#include "support/syslogger.h"
#include "support/system_error.h"
#include "support/trace.h"
#include "support/unique_fd.h"
#include "workdir/extracted_app.h"
#include "workdir/lock_file.h"
#include "workdir/private_dir.h"

namespace {

// Whether an extraction failed because something was put in its way under
// the name (a link, a file where a directory goes): not a fault that every
// other name would meet too.
bool SaysSomethingIsInTheWay(std::exception const& error) {
  auto const* const systemError = dynamic_cast<std::system_error const*>(&error);
  if (systemError == nullptr || systemError->code().category() != std::generic_category()) {
    return false;
  }
  int const code = systemError->code().value();
  return code == ELOOP || code == EEXIST || code == ENOTDIR || code == EISDIR;
}

bool Verifies(int dirFd) {
  try {
    ExtractedApp::ExtractContents(dirFd, true);
    return true;
  } catch (std::exception const&) {
    return false;
  }
}

}  // namespace

void ExtractedApp::InitDir() {
  // Before anything is created: the user name is part of every name here,
  // the lock file's included.
  userName = GetUserName();
  // The first failure says most: later parents tend to fail as a
  // consequence (the same contents, the same user).
  std::exception_ptr firstFailure;
  for (;;) {
    try {
      parentDir = SelectParentDir();
    } catch (std::exception const&) {
      // Every shared parent is full, taken by others or unusable: a
      // directory of this run's own is the last resort.
      if (PlacePrivately()) return;
      if (firstFailure) std::rethrow_exception(firstFailure);
      throw;
    }
    bool everyNameTaken = false;
    try {
      PlaceInParent(everyNameTaken);
      return;
    } catch (std::exception const&) {
      if (!firstFailure) firstFailure = std::current_exception();
      // A directory of our own there is for names that others took; it
      // would meet any other failure (no room, damaged contents) again.
      if (!everyNameTaken) skipDirs.insert(PrivateDirMarker(parentDir));
    }
  }
}

void ExtractedApp::PlaceInParent(bool& everyNameTaken) {
  for (int attempt = 0;; ++attempt) {
    dirPath.clear();  // so that a trace never names an earlier attempt's
    bool nameTaken = false;
    try {
      TryAttempt(attempt, nameTaken);
      return;
    } catch (std::exception const& error) {
      Trace("Attempt " + std::to_string(attempt) + " in " +
            (dirPath.empty() ? parentDir : dirPath) + " failed: " + error.what());
      // The attempt's lock file is already released by now.
      // The unlock cannot fail on a descriptor we hold; the close would give
      // the lock up anyway.
      if (dirFd) ::flock(dirFd.get(), LOCK_UN);
      dirFd.reset();
      // Only a failure that is about the name itself can go away under
      // another name; anything else (no room, no permission, damaged
      // contents, no descriptors left) would fail every name alike.
      everyNameTaken = nameTaken;
      if (attempt == LAST_ATTEMPT || !nameTaken) throw;
    }
  }
}

void ExtractedApp::TryAttempt(int attempt, bool& nameTaken) {
  dirPath = MergePath(parentDir,
                      CreateWorkingDirName(execName, userName, attempt));
  LockFile lock(GetLockFilePath(), std::move(lockProbe));

  bool fresh = true;
  if (::mkdir(dirPath.c_str(), 0700) != 0) {
    if (errno != EEXIST) ThrowSystemError("Failed to create working directory");
    fresh = false;
  }
  try {
    OpenWorkingDirectory(fresh);
  } catch (std::exception const&) {
    nameTaken = !fresh;
    // Made by this attempt and still empty: nothing to leave behind. rmdir
    // removes only an empty directory.
    if (fresh) ::rmdir(dirPath.c_str());
    throw;
  }

  // A directory that no run holds is ours alone while we hold the lock file:
  // taken exclusively, it can be verified and, if it fails, reclaimed. One
  // that a run holds is only ever verified and shared.
  bool exclusive = fresh;
  if (fresh) {
    if (::flock(dirFd.get(), LOCK_EX) != 0) {
      int const lockErrno = errno;
      RemoveEmptiedDirectorySafe();
      ThrowSystemError(lockErrno, "Failed to acquire lock on working directory");
    }
  } else if (::flock(dirFd.get(), LOCK_EX | LOCK_NB) == 0) {
    exclusive = true;
  } else if (errno != EWOULDBLOCK || ::flock(dirFd.get(), LOCK_SH) != 0) {
    ThrowSystemError("Failed to acquire lock on working directory");
  }

  Log("Extracting contents to " + dirPath);
  if (!exclusive) {
    // Held by a run of another build, or changed by its application: this
    // name is taken for as long as that run lasts.
    nameTaken = true;
    ExtractContents(dirFd.get(), true);
    nameTaken = false;
    return;
  }
  if (!fresh && !Verifies(dirFd.get())) {
    // Left by a run that was killed, or by another build: ours to replace,
    // in place, under the same name.
    Log("Erasing contents at " + dirPath);
    nameTaken = true;  // what it cannot erase stays in this name's way
    EraseDirContents(dirFd.get());
    nameTaken = false;
    fresh = true;
  }
  if (fresh) {
    try {
      FillEmptyDirectory();
    } catch (std::exception const& error) {
      nameTaken = SaysSomethingIsInTheWay(error);
      throw;
    }
  }

  if (::flock(dirFd.get(), LOCK_SH) != 0) {
    ThrowSystemError("Failed to downgrade lock on working directory");
  }
}

void ExtractedApp::OpenWorkingDirectory(bool fresh) {
  // Close-on-exec: the entry executable gets a description of its own (see
  // OpenHoldForChild). O_NOFOLLOW and the checks on the descriptor itself
  // mean that whatever we go on to use is the directory we checked, never
  // something a link points to.
  dirFd.reset(KeepAboveStandardStreams(
      ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  struct stat status;
  if (!dirFd) {
    int const openErrno = errno;
    if (!fresh && !IsPrivateDirectoryPath(dirPath, false)) {
      ThrowSystemError(openErrno,
                       "Working directory exists but we are not it's owners");
    }
    ThrowSystemError(openErrno, "Failed to open working directory.");
  }
  if (::fstat(dirFd.get(), &status) != 0) {
    ThrowSystemError("Failed to open working directory.");
  }
  bool const ours = S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
  // A fresh directory's modes are not judged: file systems without Unix
  // modes (vfat, CIFS) show 0755 here, and they are still usable for a run
  // of our own. Only a swap could have made it someone else's.
  if (fresh && !ours) {
    ThrowSystemError(EPERM, "Failed to open working directory.");
  }
  if (!fresh && (!ours || !IsPrivateToUser(status))) {
    ThrowSystemError(EPERM,
                     "Working directory exists but we are not it's owners");
  }
}

void ExtractedApp::RemoveEmptiedDirectorySafe() const {
  try {
    RemoveWorkingDirectory();
  } catch (std::exception const& error) {
    g_logger.LogError(error);
  }
}

void ExtractedApp::FillEmptyDirectory() {
  try {
    ExtractContents(dirFd.get(), false);
  } catch (std::exception const&) {
    EraseDirContentsSafe(dirFd.get());
    RemoveWorkingDirectory();
    throw;
  }
}

UniqueFd ExtractedApp::OpenHoldForChild() const {
  UniqueFd hold(KeepAboveStandardStreams(
      ::openat(dirFd.get(), ".", O_RDONLY | O_DIRECTORY)));
  // fcntl's copy above the standard streams is close-on-exec; this one is
  // meant to be inherited.
  if (!hold || ::fcntl(hold.get(), F_SETFD, 0) != 0) {
    ThrowSystemError("Failed to open working directory.");
  }
  if (::flock(hold.get(), LOCK_SH) != 0) {
    ThrowSystemError("Failed to acquire lock on working directory");
  }
  return hold;
}
