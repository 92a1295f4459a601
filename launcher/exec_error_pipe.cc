#include "launcher/exec_error_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/system_error.h"
#include "support/write_all.h"

ExecErrorPipe::ExecErrorPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ThrowSystemError("Failed to create pipe for child process");
  }
  readEnd_.reset(ends[0]);
  writeEnd_.reset(ends[1]);
}

void ExecErrorPipe::ReportFromChild(int execErrno) const {
  // An int is far below PIPE_BUF: the write is whole or not at all. Should it
  // fail, the parent takes the status as the program's own and does not retry.
  WriteAll(writeEnd_.get(), &execErrno, sizeof execErrno);
}

int ExecErrorPipe::ReadExecError() const {
  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(readEnd_.get(), &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof execErrno) ? execErrno : 0;
}
