#include "workdir/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/paths.h"
#include "support/private_to_user.h"
#include "support/system_error.h"
#include "support/unique_fd.h"

int OpenPrivateDirectoryAt(int parentFd, std::string const& name) {
  UniqueFd directory(::openat(parentFd, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return -1;
  struct stat status;
  if (::fstat(directory.get(), &status) != 0) return -1;
  if (!S_ISDIR(status.st_mode) || !IsPrivateToUser(status)) {
    errno = EPERM;
    return -1;
  }
  return KeepAboveStandardStreams(directory.release());
}

bool IsPrivateDirectoryPath(std::string const& path, bool followLink) {
  struct stat status;
  int const result = followLink ? ::stat(path.c_str(), &status)
                                : ::lstat(path.c_str(), &status);
  return result == 0 && S_ISDIR(status.st_mode) && IsPrivateToUser(status);
}

// Anyone who can write to a directory without the sticky bit can rename or
// replace our working directory between any two of our steps; no check of
// ours can close that, so such a parent is never used. Returns why a parent
// is not used, or an empty text for one that can be.
std::string WhyUnsafeParent(std::string const& candidate) {
  struct stat status;
  if (::stat(candidate.c_str(), &status) != 0) return std::strerror(errno);
  if (!S_ISDIR(status.st_mode)) return "not a directory";
  bool const othersCanWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersCanWrite && (status.st_mode & S_ISVTX) == 0) {
    return "writable by others without the sticky bit";
  }
  // The working directory's path goes on the application's library path.
  if (HoldsLoaderSpecialCharacters(candidate)) return "path holds ':', ';' or '$'";
  return {};
}

int KeepAboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  UniqueFd low(fd);
  return ::fcntl(low.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

void RemoveEmptiedDirectory(std::string const& path, int dirFd) {
  RemoveEmptiedDirectoryAt(AT_FDCWD, path, dirFd);
}

void RemoveEmptiedDirectoryAt(int parentFd, std::string const& name,
                              int dirFd) {
  struct stat named;
  struct stat held;
  if (::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(dirFd, &held) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    ThrowSystemError(ESTALE, "Failed to remove working directory");
  }
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
    ThrowSystemError("Failed to remove working directory");
  }
}
