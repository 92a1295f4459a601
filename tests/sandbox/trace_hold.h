#pragma once

// Holding a process at a chosen point of its run, by what strace shows: an
// injected SIGSTOP is delivered right after the traced call returns, before
// the process runs anything else, and the process stays stopped until it
// is let go. Unlike a timed delay, nothing races the steps a test takes
// while it is held.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "sandbox/process.h"

namespace nestbox::sandbox {

// Appended to "inject=CALLS": each traced process is held after the first
// of those calls that it makes.
inline constexpr char HOLD_AFTER_CALL[] = ":signal=SIGSTOP:when=1";

// Waits until the trace file (strace's -o) shows a process, any or the one
// named, stopped by the hold; its id, or -1 at the guard.
pid_t WaitForHeldProcess(std::string const& traceFile, pid_t which = -1,
                         std::chrono::milliseconds guard = HANG_GUARD);
// Lets a held process go on; throws when it cannot be signalled.
void LetGo(pid_t held);

}  // namespace nestbox::sandbox
