// Erasure of a working directory's contents, walked by descriptor.
//
// The walk holds one directory of the tree open at a time, whatever its
// depth: an application may leave a tree deeper than the descriptor limit.
// It goes back up through "..", checked against the identity it recorded on
// the way down, and when that no longer matches (something moved the
// directory meanwhile) it finds its place again from the top by name. It
// goes on past an entry it cannot remove, so that as much as possible is
// gone, and reports the first failure at the end.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "contents/beneath.h"
#include "support/paths.h"
#include "support/syslogger.h"
#include "support/system_error.h"
#include "support/unique_fd.h"
#include "workdir/extracted_app.h"

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t OWNER_ALL = S_IRWXU;
char const OPEN_FAILED[] = "Failed to open working directory (opendir)";

// One directory on the way from the top to the one being emptied.
struct Level {
  std::string name;  // in its parent; empty for the top
  dev_t device;
  ino_t inode;
  // Entries that could not be removed or were left alone: each new reading
  // of the directory passes over them.
  std::set<std::string> leftAlone;
};

bool IsSameDirectory(int fd, Level const& level) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && status.st_dev == level.device &&
         status.st_ino == level.inode;
}

// Applications leave read-only directories (module caches, unpacked
// archives): a directory of ours gets back the owner's bits it needs to be
// read and emptied. Directories of others are left as they are, and their
// entries then fail to be removed.
void MakeOwnerAccessible(int directoryFd) {
  struct stat status;
  if (::fstat(directoryFd, &status) != 0 || status.st_uid != ::geteuid()) return;
  if ((status.st_mode & OWNER_ALL) == OWNER_ALL) return;
  int const savedErrno = errno;
  ::fchmod(directoryFd, (status.st_mode & 07777) | OWNER_ALL);
  errno = savedErrno;  // a failure shows when its entries cannot be removed
}

// fchmodat without following a link needs glibc 2.32 and /proc; without
// them, the plain call on the name just checked to be a directory of ours
// (only the user's own processes could swap it meanwhile).
bool ChangeModeOfDirectoryEntry(int parentFd, std::string const& name, mode_t mode) {
  if (::fchmodat(parentFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  return ::fchmodat(parentFd, name.c_str(), mode, 0) == 0;
}

class TreeEraser {
 public:
  TreeEraser(int topFd, dev_t device) : topFd_(topFd), device_(device) {}

  // Empties the directory open at topFd; raises the first failure met.
  void Run();

 private:
  enum class Step { DESCENDED, FINISHED };

  // Reads the current directory afresh, removing what it can, until it
  // meets a directory to descend into or has been through every entry.
  Step EmptyCurrent();
  // Opens the subdirectory `name` of the directory at parentFd, as one of
  // ours it can empty; an empty descriptor when it is not to be entered.
  UniqueFd OpenSubdirectory(int parentFd, std::string const& name);
  // Makes the parent of the current directory the current one again.
  void ClimbUp();
  // Opens the deepest level on the recorded way from the top, by name.
  UniqueFd OpenFromTop() const;
  void Remove(int parentFd, std::string const& name, bool isDirectory);
  void Remember(std::exception_ptr error);

  int topFd_;
  dev_t device_;
  std::vector<Level> levels_;
  UniqueFd current_;
  std::exception_ptr firstError_;
};

void TreeEraser::Run() {
  // Before it is opened for reading: the application may have taken the
  // owner's read bit from its own working directory.
  MakeOwnerAccessible(topFd_);
  current_.reset(::openat(topFd_, ".", DIRECTORY_FLAGS));
  struct stat status;
  if (!current_ || ::fstat(current_.get(), &status) != 0) {
    ThrowSystemError(OPEN_FAILED);
  }
  MakeOwnerAccessible(current_.get());
  levels_.push_back({"", status.st_dev, status.st_ino, {}});
  for (;;) {
    if (EmptyCurrent() == Step::DESCENDED) continue;
    if (levels_.size() == 1) break;
    try {
      ClimbUp();
    } catch (std::exception const&) {
      Remember(std::current_exception());
      break;  // lost our place: what is left stays for a later erasure
    }
  }
  if (firstError_) std::rethrow_exception(firstError_);
}

TreeEraser::Step TreeEraser::EmptyCurrent() {
  try {
    // A description of its own for every reading, so that the stream's
    // position and its closing leave current_ as it was.
    UniqueFd readable(::openat(current_.get(), ".", DIRECTORY_FLAGS));
    DIR* const rawStream = readable ? ::fdopendir(readable.get()) : nullptr;
    if (rawStream == nullptr) ThrowSystemError(OPEN_FAILED);
    readable.release();  // the stream owns it now
    DirStream stream(rawStream);
    int const streamFd = ::dirfd(stream.get());
    for (;;) {
      errno = 0;
      dirent const* const entry = ::readdir(stream.get());
      if (entry == nullptr) {
        if (errno != 0) ThrowSystemError("Failed to read directory contents");
        return Step::FINISHED;
      }
      std::string const name = entry->d_name;
      if (name == "." || name == ".." || levels_.back().leftAlone.contains(name)) {
        continue;
      }
      bool const isDirectory = IsDir(streamFd, *entry);
      if (isDirectory) {
        UniqueFd child;
        try {
          child = OpenSubdirectory(streamFd, name);
        } catch (std::exception const&) {
          Remember(std::current_exception());
          levels_.back().leftAlone.insert(name);
          continue;
        }
        if (child) {
          struct stat status;
          if (::fstat(child.get(), &status) != 0) ThrowSystemError(OPEN_FAILED);
          levels_.push_back({name, status.st_dev, status.st_ino, {}});
          current_ = std::move(child);
          return Step::DESCENDED;
        }
      }
      Remove(streamFd, name, isDirectory);
    }
  } catch (std::exception const&) {
    // The directory cannot be read on: what is left in it stays.
    Remember(std::current_exception());
    return Step::FINISHED;
  }
}

UniqueFd TreeEraser::OpenSubdirectory(int parentFd, std::string const& name) {
  // Resolved beneath the directory without crossing a mount point, so that
  // a bind mount of another tree (same device) is not entered.
  UniqueFd child(OpenBeneath(parentFd, name, DIRECTORY_FLAGS));
  if (!child && errno == EACCES) {
    // One of ours without the owner's read or search bit: given them back
    // through the name, which must still be a directory of ours.
    struct stat status;
    if (::fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
        ChangeModeOfDirectoryEntry(parentFd, name, (status.st_mode & 07777) | OWNER_ALL)) {
      child.reset(OpenBeneath(parentFd, name, DIRECTORY_FLAGS));
    } else {
      errno = EACCES;
    }
  }
  if (!child) {
    // No longer a directory since it was read: removed as what it is.
    if (errno == ENOTDIR || errno == ELOOP) return {};
    // A mount point: not entered; removing it then fails and is reported.
    if (errno == EXDEV) return {};
    ThrowSystemError(OPEN_FAILED);
  }
  struct stat status;
  if (::fstat(child.get(), &status) != 0) ThrowSystemError(OPEN_FAILED);
  // Another file system mounted inside is left alone too.
  if (status.st_dev != device_) return {};
  MakeOwnerAccessible(child.get());
  return child;
}

void TreeEraser::ClimbUp() {
  Level const finished = std::move(levels_.back());
  levels_.pop_back();
  UniqueFd parent(::openat(current_.get(), "..", DIRECTORY_FLAGS));
  if (!parent || !IsSameDirectory(parent.get(), levels_.back())) {
    parent = OpenFromTop();
  }
  current_ = std::move(parent);
  Remove(current_.get(), finished.name, true);
}

UniqueFd TreeEraser::OpenFromTop() const {
  UniqueFd at(::openat(topFd_, ".", DIRECTORY_FLAGS));
  for (std::size_t depth = 1; at && depth < levels_.size(); ++depth) {
    at.reset(OpenBeneath(at.get(), levels_[depth].name, DIRECTORY_FLAGS));
    if (at && !IsSameDirectory(at.get(), levels_[depth])) {
      ThrowSystemError(ESTALE, OPEN_FAILED);
    }
  }
  if (!at) ThrowSystemError(OPEN_FAILED);
  return at;
}

void TreeEraser::Remove(int parentFd, std::string const& name,
                        bool isDirectory) {
  int const flags = isDirectory ? AT_REMOVEDIR : 0;
  if (::unlinkat(parentFd, name.c_str(), flags) == 0) return;
  int savedErrno = errno;
  if (savedErrno == ENOENT) return;  // gone already, which is all we want
  // The entry changed type since it was read: remove it as what it is.
  if (savedErrno == EISDIR || savedErrno == ENOTDIR) {
    if (::unlinkat(parentFd, name.c_str(), flags ^ AT_REMOVEDIR) == 0) return;
    savedErrno = errno;
  }
  levels_.back().leftAlone.insert(name);
  std::string const message = "Failed to remove [" + name + "]";
  Remember(std::make_exception_ptr(
      std::system_error(savedErrno, std::generic_category(), message)));
}

void TreeEraser::Remember(std::exception_ptr error) {
  if (!firstError_) firstError_ = std::move(error);
}

template <typename Erasure>
void LogFailureOf(Erasure const& erase) {
  try {
    erase();
  } catch (std::exception const& error) {
    g_logger.LogError(error);
  }
}

}  // namespace

void ExtractedApp::EraseDirContents(int dirFd) {
  struct stat status;
  if (::fstat(dirFd, &status) != 0) ThrowSystemError(OPEN_FAILED);
  if (!S_ISDIR(status.st_mode)) ThrowSystemError(ENOTDIR, OPEN_FAILED);
  TreeEraser(dirFd, status.st_dev).Run();
}

void ExtractedApp::EraseDirContentsSafe(int dirFd) {
  LogFailureOf([&] { EraseDirContents(dirFd); });
}
