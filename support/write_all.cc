/*
 * Calls write until every byte is taken, retrying on EINTR and turning a write that takes nothing
 * into an ENOSPC failure.
 */
#include "support/write_all.h"

#include <unistd.h>

#include <cerrno>

bool WriteAll(int fd, void const* data, std::size_t size) {
  auto const* next = static_cast<char const*>(data);
  while (size > 0) {
    ssize_t const written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}
