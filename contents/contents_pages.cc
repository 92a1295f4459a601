/*
 * Hands back this process's resident pages of the embedded stream by rounding its bounds inward to
 * page edges and applying MADV_DONTNEED to the whole pages between them.
 */
#include "contents/contents_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "contents/embedded_contents.h"

void ReleaseEmbeddedContentsPages() {
  auto const pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto const start = reinterpret_cast<std::uintptr_t>(EmbeddedStreamBegin());
  auto const end = reinterpret_cast<std::uintptr_t>(EmbeddedStreamEnd());
  // Inward to whole pages: the pages at either end may hold other data.
  std::uintptr_t const first = (start + pageSize - 1) / pageSize * pageSize;
  std::uintptr_t const last = end / pageSize * pageSize;
  if (last <= first) return;
  // errno is saved and restored, and madvise's result is ignored, so the call leaves nothing for
  // its caller to see.
  int const savedErrno = errno;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  errno = savedErrno;
}
