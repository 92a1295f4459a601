#include "launcher/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "launcher/caller_signals.h"
#include "support/private_umask.h"

volatile std::sig_atomic_t _childPid = -1;

namespace {

// A hangup of the terminal signals the session's leader alone; the rest of
// the session hears of it only when the leader exits. A launcher that leads
// its session (started by setsid, or directly by a terminal emulator) must
// therefore pass that SIGHUP on.
volatile std::sig_atomic_t _leadsSession = 0;

// The signals a terminal sends to its whole foreground process group, the
// child included, with the kernel as their origin. Any other signal from the
// kernel (SIGALRM of a timer the caller set before its exec) reached the
// launcher alone.
bool SentByTerminal(int signalNumber, siginfo_t const* info) {
  if (info == nullptr || info->si_code != SI_KERNEL) return false;
  if (signalNumber == SIGHUP) return !_leadsSession;
  return signalNumber == SIGINT || signalNumber == SIGQUIT;
}

}  // namespace

extern "C" void term(int signalNumber, siginfo_t* info, void*) {
  // Sending our copy of a terminal's signal on would deliver it twice.
  if (SentByTerminal(signalNumber, info)) return;
  int const savedErrno = errno;  // the interrupted code may be reading it
  pid_t const child = _childPid;
  if (child > 0) ::kill(child, signalNumber);
  errno = savedErrno;
}

void InstallForwardingHandlers() {
  _leadsSession = ::getsid(0) == ::getpid();
  struct sigaction action {};
  action.sa_sigaction = term;
  action.sa_flags = SA_SIGINFO;
  for (int const signalNumber : FORWARDED_SIGNALS) {
    if (!CallerIgnored(signalNumber)) ::sigaction(signalNumber, &action, nullptr);
  }
  KeepChildStatuses();
}

pid_t ForkChild() {
  // The child can exec, and its caller signal us, before fork returns in the
  // parent; with the forwarded signals held back until _childPid names the
  // child, a signal that reaches us in that moment is forwarded instead of
  // lost. The child puts the caller's actions back before it lets them in:
  // a signal that reached it, or us, before its exec then acts on it as it
  // would on the program a moment later, at the action the program starts
  // with, instead of running term, which has no child there to send it to.
  sigset_t forwarded;
  sigset_t previous;
  sigemptyset(&forwarded);
  for (int const signalNumber : FORWARDED_SIGNALS) {
    sigaddset(&forwarded, signalNumber);
  }
  // sigprocmask fails only for a bad `how` or address, neither possible here.
  ::sigprocmask(SIG_BLOCK, &forwarded, &previous);
  pid_t const child = ::fork();
  int const forkErrno = errno;
  _childPid = child;
  if (child == 0) {
    RestoreCallerSignals();
    RestoreCallerUmask();
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) {
    throw std::system_error(forkErrno, std::generic_category(),
                            "Failed to fork child process");
  }
  return child;
}

int WaitForChild() {
  int status = 0;
  while (::waitpid(_childPid, &status, 0) < 0) {
    if (errno != EINTR) {
      int const waitErrno = errno;
      // The id may name someone else's process from now on.
      _childPid = -1;
      throw std::system_error(waitErrno, std::generic_category(),
                              "Failed to wait for child process to finish");
    }
  }
  _childPid = -1;
  if (!WIFEXITED(status)) throw std::runtime_error("Unable to start executable");
  return WEXITSTATUS(status);
}
