#pragma once

// Who holds, and who waits for, a flock on a file, as /proc/locks tells:
// the way to know that a process is blocked in flock without guessing a time.

#include <sys/types.h>

#include <string>
#include <vector>

namespace nestbox::sandbox {

// Waits until pid sleeps in a flock on the file that path names now. False
// at the hang guard.
bool WaitForBlockedFlock(pid_t pid, std::string const& path);

// The processes that hold (not wait for) a flock on the file that path
// names; empty when there is none or no such file.
std::vector<pid_t> FlockHolders(std::string const& path);

}  // namespace nestbox::sandbox
