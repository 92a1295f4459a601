/*
 * Path helpers over strings and the file system: an existence check by stat, the launcher's own
 * path read from /proc/self/exe and cached for the process, splitting and joining at '/', a
 * directory test for directory entries, and a check for characters that the dynamic loader treats
 * specially.
 */
#include "support/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/system_error.h"

bool FileExists(std::string const& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  // Any error but ENOENT (a parent that cannot be searched, a loop of links) raises, so a path
  // that cannot be checked is never taken for an absent one.
  ThrowSystemError("Failed to check whether file exists");
}

std::string GetExecPath() {
  // One byte more than the longest path we accept tells a path that fits
  // from one that readlink cut short: a cut path would name the wrong lock
  // file and working directory.
  char buffer[MAX_PATH_LENGTH] = {};
  ssize_t const length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length < 0) ThrowSystemError("Cannot get executable path");
  // readlink adds no NUL and fills at most 2048 bytes, so a length of 2048 may be a cut path; only
  // 2047 or fewer is accepted.
  if (static_cast<std::size_t>(length) >= MAX_PATH_LENGTH) {
    ThrowSystemError(ENAMETOOLONG, "Cannot get executable path");
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string const& LauncherPath() {
  static std::string const path = GetExecPath();
  return path;
}

std::string GetName(std::string const& path) {
  auto const slash = path.rfind('/');
  // "/opt/app/run" gives "run"; "dir/" gives "".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetDir(std::string const& path) {
  auto const slash = path.rfind('/');
  // "/run" gives "", the same as a path without any slash.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string MergePath(std::string const& first, std::string const& second) {
  std::string merged = first;
  // An empty first gives "/second", an absolute path.
  if (merged.empty() || merged.back() != '/') merged += '/';
  merged += second;
  return merged;
}

bool IsDir(int dirFd, dirent const& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat status;
  // An fstatat failure, such as an entry removed since it was read, counts as not a directory.
  if (::fstatat(dirFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(status.st_mode);
}

bool HoldsLoaderSpecialCharacters(std::string const& path) {
  return path.find_first_of(":;$") != std::string::npos;
}
