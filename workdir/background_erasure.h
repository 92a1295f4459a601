#pragma once

#include <string>

// The last run of a working directory ends with its application's status
// as soon as the application has ended; erasing a large tree can take as
// long again. The run moves the directory aside (under a name the sweep
// knows, see sweep.h) and hands its erasure to a process of its own: one
// that holds the directory's exclusive lock, so that no sweep races it, but
// none of the caller's descriptors (its standard streams go to /dev/null,
// its session is its own), so that `out=$(./App)`, a pipe or a remote shell
// returns as soon as the launcher ends. Should that process die, the next
// sweep finishes the work.

// The names a run may move its directory aside to: the user's first attempt
// name, ".gone_" and a number; the run takes the first that is free.
std::string CreateMovedDirName(std::string const& launcherName, std::string const& userName,
                               int number);
// How many such names a run tries before it erases in place.
inline constexpr int MOVED_NAMES = 100;

// Whether name is such a moved name of the launcher and user.
bool IsMovedDirName(std::string const& name, std::string const& launcherName,
                    std::string const& userName);

// Starts the process that erases the directory open at dirFd (held under
// LOCK_EX) and then removes it by the name movedName in the directory open
// at parentFd. Returns once that process has let go of everything of ours;
// false when none could be started, and the caller erases it itself.
bool EraseInBackground(int parentFd, std::string const& movedName, int dirFd);
