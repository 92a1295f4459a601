#include "pack/scratch_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace scratch_cleanup {
namespace {

constexpr int SLOTS = 8;
// SIGQUIT (^\) is a stop by hand as much as ^C is.
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Slot {
  char path[PATH_MAX];
  Registration::Kind kind;
  // Set last when taking a slot and first when giving it back, so the
  // handler never reads a half-written path.
  volatile sig_atomic_t used;
};

Slot slots[SLOTS];
volatile sig_atomic_t childGroup = 0;

// The directory holds plain files only (the stream, the assembler file, the
// compiler's objects and temporaries), so no recursion is needed.
void RemoveDirectory(char const* path) {
  int const fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buffer[4096];
    for (;;) {
      long const got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short length = 0;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        char const* name = buffer + at + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ::unlinkat(fd, name, 0);
        at += length;
      }
    }
    ::close(fd);
  }
  ::rmdir(path);
}

void OnSignal(int signal) {
  int const savedErrno = errno;
  pid_t const group = childGroup;
  if (group > 0) {
    ::kill(-group, SIGKILL);
    // Reaps the compiler and, as the reaper of orphans, whatever it ran:
    // nothing writes into the scratch directory after this.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  for (Slot& slot : slots) {
    if (!slot.used) continue;
    if (slot.kind == Registration::Kind::DIRECTORY) {
      RemoveDirectory(slot.path);
    } else {
      ::unlink(slot.path);
    }
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // Delivered, with its default action, once the handler returns and the
  // signal is unblocked again.
  ::raise(signal);
  errno = savedErrno;
}

}  // namespace

void InstallSignalHandlers() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (int signal : SIGNALS) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int other : SIGNALS) sigaddset(&action.sa_mask, other);
    ::sigaction(signal, &action, nullptr);
  }
}

Registration::Registration(Kind kind, std::string const& path) {
  if (path.size() >= PATH_MAX) return;
  SignalsBlocked const blocked;
  for (int i = 0; i < SLOTS; ++i) {
    if (slots[i].used) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].kind = kind;
    slots[i].used = 1;
    slot_ = i;
    return;
  }
}

Registration::~Registration() {
  if (slot_ < 0) return;
  SignalsBlocked const blocked;
  slots[slot_].used = 0;
}

void SetChildGroup(pid_t group) { childGroup = group; }

// Also taken while a slot changes, so that the main flow and the handler
// never work on one at the same time.
SignalsBlocked::SignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : SIGNALS) sigaddset(&set, signal);
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

SignalsBlocked::~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void ResetSignalsInChild() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : SIGNALS) {
    sigaddset(&set, signal);
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == OnSignal) {
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
    }
  }
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace scratch_cleanup
