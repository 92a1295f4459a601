/*
 * Finds the mount id of a descriptor, first through statx and, when the kernel refuses or leaves
 * STATX_MNT_ID out of the mask, from the mnt_id line of /proc/self/fdinfo. errno is restored in
 * either case, so callers still see the errno of their own earlier call.
 */
#include "contents/mount_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/unique_fd.h"

namespace {

bool ReadMountIdFromFdInfo(int fd, std::uint64_t& mountId) {
  std::string const path = "/proc/self/fdinfo/" + std::to_string(fd);
  UniqueFd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return false;
  char text[512];
  ssize_t length;
  do {
    // A single read of at most 511 bytes is made; the byte held back takes the NUL that strstr and
    // strtoull need.
    length = ::read(info.get(), text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return false;
  text[length] = '\0';
  char const* const field = std::strstr(text, "\nmnt_id:");
  if (field == nullptr) return false;
  char* end = nullptr;
  unsigned long long const value = std::strtoull(field + 8, &end, 10);
  if (end == field + 8) return false;
  mountId = value;
  return true;
}

}  // namespace

bool ReadMountId(int fd, std::uint64_t& mountId) {
  int const savedErrno = errno;
  struct statx status {};
  bool known = ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0 &&
               (status.stx_mask & STATX_MNT_ID) != 0;
  if (known) {
    mountId = status.stx_mnt_id;
  } else {
    known = ReadMountIdFromFdInfo(fd, mountId);
  }
  errno = savedErrno;
  return known;
}
