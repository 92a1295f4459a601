/*
 * Holds a process that strace has stopped with an injected SIGSTOP, found by polling strace's
 * output file, and releases it with SIGCONT. A test waits first, takes its steps while the process
 * stays stopped, and calls LetGo only afterwards.
 */
#include "sandbox/trace_hold.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "sandbox/files.h"

namespace nestbox::sandbox {

pid_t WaitForHeldProcess(std::string const& traceFile, pid_t which,
                         std::chrono::milliseconds guard) {
  static constexpr std::string_view STOPPED = " --- stopped by SIGSTOP ---";
  auto const deadline = std::chrono::steady_clock::now() + guard;
  do {
    std::string trace;
    try {
      trace = ReadFile(traceFile);
    } catch (std::system_error const&) {
      // strace has not created it yet
    }
    // Each line of the trace starts with the id of the process it is about.
    for (size_t at = trace.find(STOPPED); at != std::string::npos;
         at = trace.find(STOPPED, at + 1)) {
      // Searching back from the marker finds the end of the line before it; npos means the marker
      // is on the first line, so reading starts at offset 0. atoi reads the leading process id and
      // stops at the first non-digit.
      size_t const previousEnd = trace.rfind('\n', at);
      pid_t const pid = static_cast<pid_t>(
          std::atoi(trace.c_str() + (previousEnd == std::string::npos ? 0 : previousEnd + 1)));
      if (which < 0 || pid == which) return pid;
    }
    // A missing or not yet stopped trace is read again every 5 ms until the deadline; -1 means no
    // match appeared in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

void LetGo(pid_t held) {
  if (::kill(held, SIGCONT) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "SIGCONT to " + std::to_string(held));
  }
}

}  // namespace nestbox::sandbox
