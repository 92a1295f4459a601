#include "support/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/write_all.h"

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
    // A closed or full stderr must not stop the run.
    WriteAll(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    // Out of memory for a diagnostic line: the system log still has it.
  }
  errno = savedErrno;
}

void Trace(std::string const& text) { Trace(text.c_str()); }
