#pragma once

#include <sys/types.h>

// The launcher makes its own files and directories with a private mask,
// whatever the caller's umask: a caller's 0277 would leave it a lock file it
// cannot open again, and 0177 directories it cannot enter. The application
// gets the caller's umask back.

// Records the caller's umask once and sets 077 for the launcher.
void UsePrivateUmask();

// Puts the caller's umask back; for a child between its fork and its exec
// (umask is async-signal-safe). Does nothing before UsePrivateUmask.
void RestoreCallerUmask();
