#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

// What an interrupted pack must take away. Scratch directories, temporary
// files and the process group of a running compiler are registered here
// while they exist; on SIGINT, SIGTERM, SIGHUP or SIGQUIT the handler kills that
// group, reaps every process of it, removes every registered file and
// directory (with the plain files in it) and then lets the signal end the
// tool as it would have without a handler. Everything the handler touches
// is in fixed storage and every call it makes is async-signal-safe.
namespace scratch_cleanup {

// Installs the handler for the three signals, except one that the caller
// ignores (nohup): that stays ignored. Makes this process the reaper of
// orphaned descendants so that a killed compiler's own children come back
// to it rather than run on.
void InstallSignalHandlers();

// A registration holds one slot until it goes. Paths longer than a slot
// are not registered (they would not be removed on a signal only).
class Registration {
 public:
  enum class Kind { FILE, DIRECTORY };
  Registration(Kind kind, std::string const& path);
  Registration(Registration const&) = delete;
  Registration& operator=(Registration const&) = delete;
  ~Registration();

 private:
  int slot_ = -1;
};

// The process group of the running compiler, 0 when none runs.
void SetChildGroup(pid_t group);

// Blocks the three signals for the life of the object: around a fork, so
// that no signal falls between the fork and SetChildGroup.
class SignalsBlocked {
 public:
  SignalsBlocked();
  SignalsBlocked(SignalsBlocked const&) = delete;
  SignalsBlocked& operator=(SignalsBlocked const&) = delete;
  ~SignalsBlocked();

 private:
  sigset_t previous_;
};

// In a forked child before exec: the handler goes back to the default
// (an ignored signal stays ignored) and the signals are unblocked.
void ResetSignalsInChild();

}  // namespace scratch_cleanup
