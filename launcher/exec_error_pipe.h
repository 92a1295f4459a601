#pragma once

#include "support/unique_fd.h"

// Tells a child's failed exec from the program's own exit status. Made before
// the fork, close-on-exec at both ends: a successful exec closes the child's
// end without a word, a failed one writes its errno there before the child
// ends.
class ExecErrorPipe {
 public:
  // Raises "Failed to create pipe for child process".
  ExecErrorPipe();

  // In the child, after the exec returned. Async-signal-safe; never raises.
  void ReportFromChild(int execErrno) const;

  // In the parent right after the fork, so that the pipe ends once the
  // child's end is gone.
  void CloseChildEnd() { writeEnd_.reset(); }

  // In the parent once the child has been waited for: the exec's errno, or 0
  // when the exec succeeded (the status is then the program's own).
  int ReadExecError() const;

 private:
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
};
