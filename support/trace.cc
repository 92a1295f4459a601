#include "support/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool TraceEnabled() {
  char const* const value = std::getenv("NESTBOX_TRACE");
  return value != nullptr && *value != '\0';
}

void WriteErrorLine(std::string const& line) {
  int const savedErrno = errno;
  // One write per line, so that lines of concurrent runs sharing a
  // terminal do not interleave mid-line.
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t const n =
        ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A closed, full or vanished stderr (EPIPE, since SIGPIPE is ignored)
    // must not stop the run: the system log has the line all the same.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  errno = savedErrno;
}

void Trace(char const* text) {
  if (!TraceEnabled()) return;
  int const savedErrno = errno;
  try {
    WriteErrorLine("kolvonestbox[" + std::to_string(::getpid()) + "]: " + text + "\n");
  } catch (...) {
    // Out of memory for a diagnostic line: the system log still has it.
  }
  errno = savedErrno;
}

void Trace(std::string const& text) { Trace(text.c_str()); }
