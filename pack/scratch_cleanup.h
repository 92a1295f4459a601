#pragma once

#include <signal.h>

#include <string>

// What an interrupted pack must take away. Temporary files are registered
// here while they exist; on SIGINT, SIGTERM, SIGHUP or SIGQUIT the handler
// removes every registered file and then lets the signal end the tool as it
// would have without a handler. Everything the handler touches is in fixed
// storage and every call it makes is async-signal-safe.
namespace scratch_cleanup {

// Installs the handler for the four signals, except one that the caller
// ignores (nohup): that stays ignored.
void InstallSignalHandlers();

// A registration holds one slot until it goes. Paths longer than a slot
// are not registered (they would not be removed on a signal only).
class Registration {
 public:
  explicit Registration(std::string const& path);
  Registration(Registration const&) = delete;
  Registration& operator=(Registration const&) = delete;
  ~Registration();

 private:
  int slot_ = -1;
};

// Blocks the four signals for the life of the object: around the making of
// a file and its registration, so that no signal falls between them.
class SignalsBlocked {
 public:
  SignalsBlocked();
  SignalsBlocked(SignalsBlocked const&) = delete;
  SignalsBlocked& operator=(SignalsBlocked const&) = delete;
  ~SignalsBlocked();

 private:
  sigset_t previous_;
};

}  // namespace scratch_cleanup
