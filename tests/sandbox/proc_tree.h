#pragma once

// Who is whose child, as /proc tells it.

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "sandbox/process.h"

namespace nestbox::sandbox {

// The processes whose parent is the one given; empty when there are none.
std::vector<pid_t> ChildrenOf(pid_t parent);
// Waits until the process has a child; its id, or -1 at the guard.
pid_t WaitForChildOf(pid_t parent, std::chrono::milliseconds guard = HANG_GUARD);

}  // namespace nestbox::sandbox
