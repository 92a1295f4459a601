/*
 * Runs test code in forked children, each armed with an alarm of the hang guard's length in whole
 * seconds (the duration is truncated by the cast). RunInChild gets the body's string back over a
 * close-on-exec pipe: the parent drops its own write end, reads to end of file, and only then
 * reaps the child through WaitForChild. StartChild hands the pid to the caller, who must also reap
 * it with WaitForChild. WaitForChild polls instead of blocking so that it can SIGKILL a child that
 * outlives HANG_GUARD and still collect its status.
 */
#include "sandbox/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "sandbox/process.h"
#include "support/unique_fd.h"

namespace nestbox::sandbox {
namespace {

constexpr unsigned CHILD_ALARM_SECONDS =
    std::chrono::duration_cast<std::chrono::seconds>(HANG_GUARD).count();

[[noreturn]] void Fail(int savedErrno, char const* what) {
  throw std::system_error(savedErrno, std::generic_category(), what);
}

void WriteAll(int fd, std::string const& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t const n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the parent reads what came
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ChildResult RunInChild(std::function<std::string()> const& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail(errno, "pipe2");
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  pid_t const pid = ::fork();
  if (pid < 0) Fail(errno, "fork");
  if (pid == 0) {
    ::alarm(CHILD_ALARM_SECONDS);
    std::string output;
    try {
      output = body();
    } catch (std::exception const& error) {
      output = std::string("uncaught: ") + error.what();
    } catch (...) {
      output = "uncaught: not a standard exception";
    }
    WriteAll(writeEnd.get(), output);
    ::_exit(0);
  }
  // Without closing the parent's copy of the write end, read would never see end of file, because
  // the pipe would stay open after the child exits.
  writeEnd.reset();
  ChildResult result;
  char buffer[4096];
  for (;;) {
    ssize_t const n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  // Reading to end of file before reaping means a child whose output is larger than the pipe's
  // capacity is never left blocked in write while the parent waits.
  result.status = WaitForChild(pid);
  return result;
}

pid_t StartChild(std::function<void()> const& body) {
  pid_t const pid = ::fork();
  if (pid < 0) Fail(errno, "fork");
  if (pid == 0) {
    ::alarm(CHILD_ALARM_SECONDS);
    try {
      body();
    } catch (...) {
      ::_exit(111);
    }
    ::_exit(0);
  }
  return pid;
}

int WaitForChild(pid_t pid) {
  auto const deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  int status = 0;
  for (;;) {
    pid_t const done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) Fail(errno, "waitpid");
    // Once past the deadline, the child is killed and reaped with a blocking waitpid, so the
    // status returned is the one after the kill.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace nestbox::sandbox
