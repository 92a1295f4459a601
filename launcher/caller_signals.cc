#include "launcher/caller_signals.h"

namespace {

constexpr int WRITE_SIGNALS[] = {SIGPIPE, SIGXFSZ};

// Which of the signals the launcher may change the caller left ignored.
// Only a look before the first change can tell, and it is kept from then on.
struct CallerActions {
  bool recorded = false;
  sigset_t ignored;
};
CallerActions _callerActions;

bool IgnoredNow(int signalNumber) {
  struct sigaction current {};
  return ::sigaction(signalNumber, nullptr, &current) == 0 &&
         (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

void RecordCallerActions() {
  if (_callerActions.recorded) return;
  sigemptyset(&_callerActions.ignored);
  auto note = [](int signalNumber) {
    if (IgnoredNow(signalNumber)) sigaddset(&_callerActions.ignored, signalNumber);
  };
  for (int const signalNumber : FORWARDED_SIGNALS) note(signalNumber);
  for (int const signalNumber : WRITE_SIGNALS) note(signalNumber);
  note(SIGCHLD);
  _callerActions.recorded = true;
}

void SetAction(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // sigaction fails only for a signal that cannot be caught or a bad
  // address; the numbers here are fixed and catchable.
  ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

bool CallerIgnored(int signalNumber) {
  RecordCallerActions();
  return sigismember(&_callerActions.ignored, signalNumber) == 1;
}

void IgnoreWriteSignals() {
  RecordCallerActions();
  for (int const signalNumber : WRITE_SIGNALS) SetAction(signalNumber, SIG_IGN);
}

void KeepChildStatuses() {
  if (CallerIgnored(SIGCHLD)) SetAction(SIGCHLD, SIG_DFL);
}

void RestoreCallerSignals() {
  // Recorded by now: the parent changed nothing before it noted them.
  for (int const signalNumber : FORWARDED_SIGNALS) {
    if (!CallerIgnored(signalNumber)) SetAction(signalNumber, SIG_DFL);
  }
  for (int const signalNumber : WRITE_SIGNALS) {
    SetAction(signalNumber, CallerIgnored(signalNumber) ? SIG_IGN : SIG_DFL);
  }
  SetAction(SIGCHLD, CallerIgnored(SIGCHLD) ? SIG_IGN : SIG_DFL);
}
