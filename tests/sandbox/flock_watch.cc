#include "sandbox/flock_watch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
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

// The processes that wait for a flock on the file that path names. A
// waiter that a changing /proc/locks hides from one read shows in the
// next; the callers poll.
std::vector<pid_t> FlockWaiters(std::string const& path) {
  std::vector<pid_t> pids;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return pids;
  std::string const file = LockedFileId(status);
  // A waiter's line: "1: -> FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF",
  // a holder's has no "->".
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    if (field.size() < 2 || field[1] != "->") continue;
    field.erase(field.begin() + 1);
    if (field.size() > 5 && field[1] == "FLOCK" && field[5] == file) {
      pids.push_back(static_cast<pid_t>(std::stol(field[4])));
    }
  }
  return pids;
}

// The names in the directory that are numbers (processes, descriptors);
// none when it cannot be read (a process that has just ended).
std::vector<std::string> NumericEntries(std::string const& path) {
  std::vector<std::string> names;
  DIR* const dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent const* entry = ::readdir(dir)) {
    std::string const name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

}  // namespace

bool WaitForBlockedFlock(pid_t pid, std::string const& path) {
  auto const deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pid_t> const waiting = FlockWaiters(path);
    if (std::find(waiting.begin(), waiting.end(), pid) != waiting.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::vector<pid_t> FlockHolders(std::string const& path) {
  // Not from /proc/locks: it lists every lock of the machine, a page per
  // read, and locks that others take or drop between two reads shift the
  // rest, so that a holder is listed twice or not at all. The descriptors
  // that refer to the file show the flock of their open file description
  // in their fdinfo, each read whole at once; a description shared by a
  // fork shows the one lock in both processes.
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) return {};
  std::set<pid_t> holders;
  for (std::string const& process : NumericEntries("/proc")) {
    std::string const fds = "/proc/" + process + "/fd";
    for (std::string const& fd : NumericEntries(fds)) {
      struct stat target;
      if (::stat((fds + "/" + fd).c_str(), &target) != 0 || target.st_dev != file.st_dev ||
          target.st_ino != file.st_ino) {
        continue;
      }
      std::ifstream info("/proc/" + process + "/fdinfo/" + fd);
      // "lock:\t1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF"
      for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;) field.push_back(word);
        if (field.size() > 5 && field[0] == "lock:" && field[2] == "FLOCK") {
          holders.insert(static_cast<pid_t>(std::stol(field[5])));
        }
      }
    }
  }
  return {holders.begin(), holders.end()};
}

}  // namespace nestbox::sandbox
