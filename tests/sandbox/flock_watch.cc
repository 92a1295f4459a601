#include "sandbox/flock_watch.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox/process.h"

namespace nestbox::sandbox {
namespace {

// "MAJ:MIN:INODE" as /proc/locks names a file.
std::string LockedFileId(struct stat const& status) {
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long>(status.st_ino));
  return id;
}

// The flocks on the file that path names: the pids of their holders, or
// with waiters, of the processes that wait for one.
std::vector<pid_t> FlockPids(std::string const& path, bool waiters) {
  std::vector<pid_t> pids;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return pids;
  std::string const file = LockedFileId(status);
  // A holder's line: "1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF"; a
  // waiter's has "->" after the number.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    bool const waiting = field.size() > 1 && field[1] == "->";
    if (waiting != waiters) continue;
    if (waiting) field.erase(field.begin() + 1);
    if (field.size() > 5 && field[1] == "FLOCK" && field[5] == file) {
      pids.push_back(static_cast<pid_t>(std::stol(field[4])));
    }
  }
  return pids;
}

}  // namespace

bool WaitForBlockedFlock(pid_t pid, std::string const& path) {
  auto const deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pid_t> const waiting = FlockPids(path, true);
    if (std::find(waiting.begin(), waiting.end(), pid) != waiting.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::vector<pid_t> FlockHolders(std::string const& path) { return FlockPids(path, false); }

}  // namespace nestbox::sandbox
