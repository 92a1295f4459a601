#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "contents/beneath.h"
#include "support/paths.h"
#include "support/syslogger.h"
#include "support/system_error.h"
#include "support/unique_fd.h"
#include "workdir/extracted_app.h"

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void EraseOpenDirectory(UniqueFd directory, dev_t device);

// Empties the subdirectory `name` of the directory at parentFd, when it is
// still a directory of the erasure's file system.
void EraseSubdirectory(int parentFd, std::string const& name, dev_t device) {
  // Resolved beneath the directory without crossing a mount point, so that a
  // bind mount of another tree (same device) is not entered.
  UniqueFd child(OpenBeneath(parentFd, name, DIRECTORY_FLAGS));
  struct stat status;
  if (!child && (errno == ENOTDIR || errno == ELOOP)) {
    // No longer a directory since it was read: removed as what it is.
  } else if (!child && errno == EXDEV) {
    // A mount point: left alone; removing it below fails and stops the
    // erasure.
  } else if (!child || ::fstat(child.get(), &status) != 0) {
    ThrowSystemError("Failed to open working directory (opendir)");
  } else if (status.st_dev == device) {
    // Another file system mounted inside is left alone; removing its mount
    // point then fails and stops the erasure.
    EraseOpenDirectory(std::move(child), device);
  }
}

void RemoveEntry(int parentFd, std::string const& name, bool isDirectory) {
  int const flags = isDirectory ? AT_REMOVEDIR : 0;
  if (::unlinkat(parentFd, name.c_str(), flags) == 0) return;
  int savedErrno = errno;
  // The entry changed type since it was read: remove it as what it is.
  if (savedErrno == EISDIR || savedErrno == ENOTDIR) {
    if (::unlinkat(parentFd, name.c_str(), flags ^ AT_REMOVEDIR) == 0) return;
    savedErrno = errno;
  }
  std::string const message = "Failed to remove [" + name + "]";
  ThrowSystemError(savedErrno, message.c_str());
}

// Walks by descriptor: every directory is opened relative to its parent with
// O_NOFOLLOW, so a symbolic link planted or swapped in anywhere is removed as
// a link and never followed, and the walk cannot be led out of the tree.
void EraseOpenDirectory(UniqueFd directory, dev_t device) {
  DIR* const rawStream = ::fdopendir(directory.get());
  if (rawStream == nullptr) {
    ThrowSystemError("Failed to open working directory (opendir)");
  }
  DirStream stream(rawStream);
  directory.release();  // the stream owns it now
  int const streamFd = ::dirfd(stream.get());
  for (;;) {
    errno = 0;
    dirent const* const entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) ThrowSystemError("Failed to read directory contents");
      return;
    }
    std::string const name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool const isDirectory = IsDir(streamFd, *entry);
    if (isDirectory) {
      EraseSubdirectory(streamFd, name, device);
    }
    RemoveEntry(streamFd, name, isDirectory);
  }
}

template <typename Erasure>
void LogFailureOf(Erasure const& erase) {
  try {
    erase();
  } catch (std::exception const& error) {
    g_logger.LogError(error);
  }
}

// The top of an erasure: the walk stays on the file system of this directory.
void EraseTopDirectory(UniqueFd directory) {
  struct stat status;
  if (!directory || ::fstat(directory.get(), &status) != 0) {
    ThrowSystemError("Failed to open working directory (opendir)");
  }
  EraseOpenDirectory(std::move(directory), status.st_dev);
}

}  // namespace

void ExtractedApp::EraseDirContents(int dirFd) {
  // A description of its own, so that the walk's reading position and the
  // closing of its stream leave dirFd as it was.
  EraseTopDirectory(UniqueFd(::openat(dirFd, ".", DIRECTORY_FLAGS)));
}

void ExtractedApp::EraseDirContentsSafe(int dirFd) {
  LogFailureOf([&] { EraseDirContents(dirFd); });
}
