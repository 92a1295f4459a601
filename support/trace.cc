#include "support/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool TraceEnabled() {
  char const* const value = std::getenv("NESTBOX_TRACE");
  return value != nullptr && *value != '\0';
}

void Trace(char const* text) {
  if (!TraceEnabled()) return;
  int const savedErrno = errno;
  try {
    // One write per line, so that lines of concurrent runs sharing a
    // terminal do not interleave mid-line.
    std::string const line = "kolvonestbox[" + std::to_string(::getpid()) +
                             "]: " + text + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
      ssize_t const n =
          ::write(STDERR_FILENO, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a closed or full stderr must not stop the run
      written += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Out of memory for a diagnostic line: the system log still has it.
  }
  errno = savedErrno;
}

void Trace(std::string const& text) { Trace(text.c_str()); }
