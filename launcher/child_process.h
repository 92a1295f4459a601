#pragma once

#include <sys/types.h>

#include <csignal>

// The one child process that the launcher runs at a time (the entry
// executable, or the OpenSSL tool before it) and the forwarding of signals
// to it.
//
// Forwarded: SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM.
// A signal the caller left ignored is never caught: the launcher and its
// children go on ignoring it. Every child starts with the caller's signal
// actions and mask (caller_signals.h), whatever reached it or the launcher
// around its fork.

// The running child's id; -1 while none runs, 0 inside the child until its
// exec. Written by the main flow only, read by the signal handler.
extern volatile std::sig_atomic_t _childPid;

// Sends the received signal on to the running child, if any, unless a
// terminal sent it: a SIGINT, SIGQUIT or SIGHUP from the kernel (si_code
// SI_KERNEL) went to the whole foreground process group, which holds the
// child already. The exception is the hangup that a launcher leading its
// own session receives alone. Any other signal, a timer's SIGALRM from the
// kernel included, reached the launcher alone and is sent on.
extern "C" void term(int signalNumber, siginfo_t* info, void* context);

// Notes the caller's signal actions the first time, then installs term for
// the forwarded signals that the caller did not ignore, with SA_SIGINFO and
// without SA_RESTART so that a blocking wait returns with EINTR. The
// handlers stay installed for good.
void InstallForwardingHandlers();

// Forks and records the child in _childPid; raises "Failed to fork child
// process". Returns 0 in the child, whose signal actions and mask are then
// the caller's; a forwarded signal that came before acts on the child there
// as it would on the program it execs. The child must end with exec or
// _exit.
pid_t ForkChild();

// Waits for the child in _childPid across forwarded signals. Returns its exit
// status; raises "Unable to start executable" when a signal ended it.
int WaitForChild();
