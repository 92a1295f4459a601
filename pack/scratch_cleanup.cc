#include "pack/scratch_cleanup.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace scratch_cleanup {
namespace {

constexpr int SLOTS = 8;
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Slot {
  char path[PATH_MAX];
  // Set last when taking a slot and first when giving it back, so the
  // handler never reads a half-written path.
  volatile sig_atomic_t used;
};

Slot slots[SLOTS];

void OnSignal(int signal) {
  int const savedErrno = errno;
  for (Slot& slot : slots) {
    if (slot.used) ::unlink(slot.path);
  }
  // SIGQUIT's default action would leave a core file behind: the pack
  // leaves nothing.
  struct rlimit const noCore {};
  ::setrlimit(RLIMIT_CORE, &noCore);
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

Registration::Registration(std::string const& path) {
  if (path.size() >= PATH_MAX) return;
  SignalsBlocked const blocked;
  for (int i = 0; i < SLOTS; ++i) {
    if (slots[i].used) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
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

// Taken while a slot changes, so that the main flow and the handler never
// work on one at the same time.
SignalsBlocked::SignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : SIGNALS) sigaddset(&set, signal);
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

SignalsBlocked::~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace scratch_cleanup
