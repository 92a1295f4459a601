#include "workdir/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <exception>
#include <utility>

#include "support/syslogger.h"
#include "support/system_error.h"
#include "support/unique_fd.h"

namespace {

constexpr int LOCK_OPEN_FLAGS =
    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A lock file of ours that we cannot open for writing was made under a
// caller's restrictive umask by an older launcher (0400, 0000): it would
// refuse every later run. Gives it back its mode when it is a regular file
// of ours; returns whether it did.
bool RepairLockFileMode(std::string const& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || ::chmod(path.c_str(), 0600) != 0) {
    errno = EACCES;
    return false;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
  Log("Lock file " + path + " had mode " + mode +
      ", which does not let us open it; made it 0600");
  return true;
}

}  // namespace

int LockFile::OpenLockPath(std::string const& path) {
  // Private to its owner: anyone who could open the file, even for reading,
  // could flock it and hold every run of ours waiting for ever. For the same
  // reason a file of another owner is not ours to wait on, root included.
  UniqueFd file(::open(path.c_str(), LOCK_OPEN_FLAGS, 0600));
  if (!file && errno == EACCES && RepairLockFileMode(path)) {
    file.reset(::open(path.c_str(), LOCK_OPEN_FLAGS, 0600));
  }
  if (!file) return -1;
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return -1;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (status.st_uid != ::geteuid()) {
    errno = EACCES;
    return -1;
  }
  return file.release();
}

LockFile::LockFile(std::string lockPath, UniqueFd opened) : path(std::move(lockPath)) {
  for (;;) {
    UniqueFd file = opened ? std::move(opened) : UniqueFd(OpenLockPath(path));
    if (!file) ThrowSystemError("Failed to create lock file");
    // A signal for the child (forwarded by a handler) interrupts the wait;
    // the wait itself goes on.
    int flockResult = 0;
    do {
      flockResult = ::flock(file.get(), LOCK_EX);
    } while (flockResult != 0 && errno == EINTR);
    if (flockResult != 0) ThrowSystemError("Failed to flock lock file");
    struct stat locked;
    if (::fstat(file.get(), &locked) != 0) {
      ThrowSystemError("Failed to fstat on lock file");
    }
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;  // its holder removed it; open anew
      ThrowSystemError("Failed to stat on lock file");
    }
    if (locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      Log("acquired lock " + path);
      fd = std::move(file);
      return;
    }
    // Another run removed the file we locked and made a new one: try again.
  }
}

LockFile::~LockFile() {
  try {
    Log("releasing lock " + path);
  } catch (std::exception const&) {
    // Out of memory for the text: the release itself matters more.
  }
  // The name goes first: a waiter that then gets the lock on the nameless
  // file sees that it no longer matches the path and starts over.
  // Nothing to do when either fails: the name may be gone already, and the
  // close below releases the lock in any case, the descriptor being the
  // description's only one (close-on-exec, never duplicated).
  ::unlink(path.c_str());
  if (fd) ::flock(fd.get(), LOCK_UN);
  fd.reset();
}
