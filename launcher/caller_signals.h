#pragma once

#include <csignal>

// The signal actions the launcher was started with, and the ones it takes
// for itself. A caller hands over each signal either ignored or at its
// default (an exec resets caught ones); the launcher notes which, changes
// what it needs, and hands every child the caller's actions back.
//
// The launcher's own: SIGPIPE and SIGXFSZ are ignored, so that a write to a
// closed pipe or past the file size limit fails with EPIPE or EFBIG as an
// error of the step that made it, instead of ending the run while its
// application or its working directory is still in hand; the forwarded
// signals are caught (child_process.h); SIGCHLD is at its default, so that
// the child's status can be collected.

// The signals caught and sent on to the child: SIGTERM, SIGHUP, SIGINT,
// SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM.
inline constexpr int FORWARDED_SIGNALS[] = {SIGTERM, SIGHUP,  SIGINT, SIGQUIT,
                                            SIGUSR1, SIGUSR2, SIGALRM};

// Whether the caller left the signal ignored. Notes the caller's actions
// first, should nothing have done so yet.
bool CallerIgnored(int signalNumber);

// Ignores SIGPIPE and SIGXFSZ in the launcher, after noting how the caller
// left them. Called first thing, before the launcher writes anything.
void IgnoreWriteSignals();

// Puts SIGCHLD at its default when the caller ignored it: the kernel would
// otherwise reap the child itself, and leave no status to wait for.
void KeepChildStatuses();

// In a child between its fork and its exec, with the forwarded signals
// blocked: puts back every action the launcher changed, as the caller left
// it. Async-signal-safe.
void RestoreCallerSignals();
