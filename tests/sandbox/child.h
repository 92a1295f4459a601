#pragma once

// Code of a test run in a forked child of the test process, for what must
// not touch the test process itself (another user, another namespace, a
// resource limit, a blocking call).

#include <sys/types.h>

#include <functional>
#include <string>

namespace nestbox::sandbox {

struct ChildResult {
  int status = -1;     // as waitpid reports it
  std::string output;  // what the body returned
};

// Runs body in a forked child that ends with _exit, printing nothing of its
// own; its result comes back through a pipe. An exception that leaves body
// is returned as "uncaught: <what>". alarm() guards against a hang.
ChildResult RunInChild(std::function<std::string()> const& body);

// Forks a child that runs body and ends with _exit(0) (111 when body
// throws); for children that the test must watch while they run. Wait for
// it with WaitForChild.
pid_t StartChild(std::function<void()> const& body);
// The child's waitpid status; kills it first when it outlives the hang guard.
int WaitForChild(pid_t pid);

}  // namespace nestbox::sandbox
