#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Path and file-system helpers. Paths are never normalised: repeated
// slashes, "." and ".." pass through untouched.

// Size of the buffer that the launcher's own path is read into.
inline constexpr std::size_t MAX_PATH_LENGTH = 2048;

// stat (links followed): true on success, false on ENOENT; any other
// failure raises "Failed to check whether file exists".
bool FileExists(std::string const& path);

// Target of /proc/self/exe. Raises "Cannot get executable path" when the
// link cannot be read or the path does not fit in MAX_PATH_LENGTH - 1 bytes.
std::string GetExecPath();

// GetExecPath as read at the first call, the same for the rest of the
// process: a deliverable replaced or removed while it runs still gives the
// names it started with (the link would gain " (deleted)"). Raises as
// GetExecPath does, and then reads afresh at the next call.
std::string const& LauncherPath();

// The part after the last '/'; the whole path when there is none.
std::string GetName(std::string const& path);

// The part before the last '/'; empty when there is none.
std::string GetDir(std::string const& path);

// first + "/" + second, without doubling a '/' that first already ends with.
std::string MergePath(std::string const& first, std::string const& second);

// Whether an entry of the directory open at dirFd is a directory: d_type
// when known, else fstatat of its name there, never following a link, so
// that the answer is about that directory's entry wherever its path now
// leads. A symbolic link is never a directory. Never raises.
bool IsDir(int dirFd, dirent const& entry);

// Whether the path holds ':', ';' or '$': the dynamic loader splits its
// search path at the first two and expands "$ORIGIN" and the like, so such a
// path cannot name a directory on LD_LIBRARY_PATH.
bool HoldsLoaderSpecialCharacters(std::string const& path);
