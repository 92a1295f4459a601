#include "workdir/background_erasure.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "support/syslogger.h"
#include "support/unique_fd.h"
#include "support/write_all.h"
#include "workdir/extracted_app.h"
#include "workdir/private_dir.h"

namespace {

constexpr char MOVED_SUFFIX[] = ".gone_";
// What `ps` and the tests see of the erasing process.
constexpr char ERASER_NAME[] = "nestbox-erase";

// Closes the open descriptors from first to last: with close_range where
// the kernel has it (5.9), else those that /proc/self/fd lists. Never one
// by one up to the descriptor limit, which a container may set to a
// billion while the caller waits.
void CloseRange(unsigned first, unsigned last) {
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  DIR* const listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return;
  int const listingFd = ::dirfd(listing);
  std::vector<int> open;
  while (dirent const* const entry = ::readdir(listing)) {
    char* end = nullptr;
    long const fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == listingFd) continue;
    if (static_cast<unsigned long>(fd) >= first && static_cast<unsigned long>(fd) <= last) {
      open.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(listing);
  for (int const fd : open) ::close(fd);
}

// Closes every descriptor of the process but those in keep.
void CloseAllBut(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned next = 0;  // the lowest descriptor not yet dealt with
  for (int const kept : keep) {
    if (kept < 0) continue;
    auto const number = static_cast<unsigned>(kept);
    if (number > next) CloseRange(next, number - 1);
    next = std::max(next, number + 1);
  }
  CloseRange(next, ~0U);
}

// The erasing process: detaches, tells the launcher so, erases, ends.
// fd itself, or a copy of it at 3 or above when it is a standard stream's
// number (a launcher started with its streams closed), which /dev/null is
// about to take.
int AboveStandardStreams(int fd) {
  return fd > STDERR_FILENO ? fd : ::fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
}

[[noreturn]] void RunEraser(int parentFd, std::string const& movedName, int dirFd,
                            int readyFd) {
  try {
    // The C library's log socket is among the descriptors closed below:
    // dropped through the library first, so that it never writes to or
    // closes a number that something else has taken since.
    g_logger.Reconnect();
    parentFd = AboveStandardStreams(parentFd);
    dirFd = AboveStandardStreams(dirFd);
    readyFd = AboveStandardStreams(readyFd);
    ::setsid();
    ::prctl(PR_SET_NAME, ERASER_NAME, 0, 0, 0);
    // The launcher's handlers forward to a child that this process does not
    // have: a service manager's stop must end it, and the sweep then
    // finishes what it leaves.
    for (int const signalNumber : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      ::sigaction(signalNumber, &action, nullptr);
    }
    int const devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
      if (devNull < 0 || ::dup2(devNull, stream) < 0) ::close(stream);
    }
    CloseAllBut({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, parentFd, dirFd, readyFd});
    char const detached = 1;
    WriteAll(readyFd, &detached, 1);
    ::close(readyFd);
    ExtractedApp::EraseDirContents(dirFd);
    RemoveEmptiedDirectoryAt(parentFd, movedName, dirFd);
  } catch (std::exception const& error) {
    g_logger.LogError(error);
  } catch (...) {
  }
  ::_exit(0);
}

}  // namespace

std::string CreateMovedDirName(std::string const& launcherName, std::string const& userName,
                               int number) {
  return ExtractedApp::CreateWorkingDirName(launcherName, userName, 0) + MOVED_SUFFIX +
         std::to_string(number);
}

bool IsMovedDirName(std::string const& name, std::string const& launcherName,
                    std::string const& userName) {
  std::string const prefix =
      ExtractedApp::CreateWorkingDirName(launcherName, userName, 0) + MOVED_SUFFIX;
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool EraseInBackground(int parentFd, std::string const& movedName, int dirFd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // Forked twice: the erasing process is nobody's child of ours, so that a
  // further pass of the launcher (after a refused exec) never has it as a
  // child of its own, and it leaves no zombie behind.
  pid_t const intermediate = ::fork();
  if (intermediate < 0) return false;
  if (intermediate == 0) {
    pid_t const eraser = ::fork();
    if (eraser == 0) RunEraser(parentFd, movedName, dirFd, writeEnd.get());
    ::_exit(eraser < 0 ? 1 : 0);
  }
  writeEnd.reset();
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  char detached = 0;
  ssize_t got;
  do {
    got = ::read(readEnd.get(), &detached, 1);
  } while (got < 0 && errno == EINTR);
  // Nothing came when the erasing process could not be started or ended
  // before it detached: nothing of it erases anything.
  return got == 1;
}
