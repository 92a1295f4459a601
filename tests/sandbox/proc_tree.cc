/*
 * Finds a process's children by reading every numeric /proc entry's stat and comparing its parent
 * field. WaitForChildOf polls that scan every 5 ms until a child shows up or the guard passes.
 */
#include "sandbox/proc_tree.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "sandbox/files.h"

namespace nestbox::sandbox {
namespace {

// The parent in the fourth field of /proc/PID/stat, after the command name
// in parentheses (which may itself hold blanks and parentheses).
pid_t ParentOf(std::string const& statText) {
  // The last ')' is used because the name may contain one. For "12 (a) b) S 7 …", the state is S
  // and the parent is 7.
  size_t const close = statText.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(statText.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (std::string const& name : ListDir("/proc")) {
    char* end = nullptr;
    long const pid = std::strtol(name.c_str(), &end, 10);
    // This skips non-numeric entries such as "self".
    if (*end != '\0' || pid <= 0) continue;
    try {
      if (ParentOf(ReadFile("/proc/" + name + "/stat")) == parent) {
        children.push_back(static_cast<pid_t>(pid));
      }
    } catch (std::system_error const&) {
      // gone meanwhile
    }
  }
  return children;
}

pid_t WaitForChildOf(pid_t parent, std::chrono::milliseconds guard) {
  auto const deadline = std::chrono::steady_clock::now() + guard;
  do {
    std::vector<pid_t> const children = ChildrenOf(parent);
    // This is the first child in ListDir's string order ("10" before "9"), not the oldest. The
    // loop body runs at least once, even with a zero guard.
    if (!children.empty()) return children.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

}  // namespace nestbox::sandbox
