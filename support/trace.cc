#include "support/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/write_all.h"

bool TraceEnabled() {
  char const* const value = std::getenv("NESTBOX_TRACE");
  return value != nullptr && *value != '\0';
}

void WriteErrorLine(std::string const& line) {
  int const savedErrno = errno;
  // One write per line, so that lines of concurrent runs sharing a
  // terminal do not interleave mid-line. A closed, full or vanished stderr
  // (EPIPE, since SIGPIPE is ignored) must not stop the run: the system log
  // has the line all the same.
  WriteAll(STDERR_FILENO, line.data(), line.size());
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
