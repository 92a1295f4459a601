#include "launcher/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "support/private_umask.h"

volatile std::sig_atomic_t _childPid = -1;

namespace {

constexpr int FORWARDED_SIGNALS[] = {SIGTERM, SIGHUP,  SIGINT, SIGQUIT,
                                     SIGUSR1, SIGUSR2, SIGALRM};

// The signal actions the launcher was started with, as far as they matter:
// which of the forwarded signals and SIGCHLD were ignored. Only the first
// installation can see them, since it replaces them.
struct CallerSignals {
  bool recorded = false;
  sigset_t ignored;
};
CallerSignals _callerSignals;

// A hangup of the terminal signals the session's leader alone; the rest of
// the session hears of it only when the leader exits. A launcher that leads
// its session (started by setsid, or directly by a terminal emulator) must
// therefore pass that SIGHUP on.
volatile std::sig_atomic_t _leadsSession = 0;

bool IgnoredNow(int signalNumber) {
  struct sigaction current {};
  return ::sigaction(signalNumber, nullptr, &current) == 0 &&
         (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

void RecordCallerSignals() {
  if (_callerSignals.recorded) return;
  sigemptyset(&_callerSignals.ignored);
  for (int const signalNumber : FORWARDED_SIGNALS) {
    if (IgnoredNow(signalNumber)) sigaddset(&_callerSignals.ignored, signalNumber);
  }
  if (IgnoredNow(SIGCHLD)) sigaddset(&_callerSignals.ignored, SIGCHLD);
  _callerSignals.recorded = true;
}

bool CallerIgnored(int signalNumber) {
  return sigismember(&_callerSignals.ignored, signalNumber) == 1;
}

void SetAction(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // sigaction fails only for a signal that cannot be caught or a bad
  // address; the numbers here are fixed and catchable. Here and below.
  ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

extern "C" void term(int signalNumber, siginfo_t* info, void*) {
  // A terminal's ^C, ^\ or hangup went to its whole foreground process
  // group, the child included; sending our copy on would deliver it twice.
  bool const fromTerminal = info != nullptr && info->si_code == SI_KERNEL;
  if (fromTerminal && !(signalNumber == SIGHUP && _leadsSession)) return;
  int const savedErrno = errno;  // the interrupted code may be reading it
  pid_t const child = _childPid;
  if (child > 0) ::kill(child, signalNumber);
  errno = savedErrno;
}

void InstallForwardingHandlers() {
  RecordCallerSignals();
  _leadsSession = ::getsid(0) == ::getpid();
  struct sigaction action {};
  action.sa_sigaction = term;
  action.sa_flags = SA_SIGINFO;
  for (int const signalNumber : FORWARDED_SIGNALS) {
    if (!CallerIgnored(signalNumber)) ::sigaction(signalNumber, &action, nullptr);
  }
  // An ignored SIGCHLD makes the kernel reap our child for us, and waitpid
  // then has no status to give.
  if (CallerIgnored(SIGCHLD)) SetAction(SIGCHLD, SIG_DFL);
}

pid_t ForkChild() {
  // The child can exec, and its caller signal us, before fork returns in the
  // parent; with the forwarded signals held back until _childPid names the
  // child, a signal that reaches us in that moment is forwarded instead of
  // lost. The child restores the mask too, so the entry executable starts
  // with it unchanged; a signal sent to the child itself before its exec is
  // taken by term there, which forwards nothing (_childPid is 0).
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
    if (CallerIgnored(SIGCHLD)) SetAction(SIGCHLD, SIG_IGN);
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
