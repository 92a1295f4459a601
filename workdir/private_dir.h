#pragma once

#include <string>

// Working directories that a run may take over: those of the effective user
// that grant nothing to group or others, reached without following a link.

// Opens the entry called name in the directory open at parentFd (or a path,
// with AT_FDCWD), close-on-exec and never through a symbolic link, when it is
// a private directory of the effective user. Returns the descriptor, or -1
// with errno set (EPERM when it is not ours or not private).
int OpenPrivateDirectoryAt(int parentFd, std::string const& name);

// Why a candidate parent directory cannot hold working directories (others
// could replace ours there, or its path cannot go on the library path), or
// an empty text when it can.
std::string WhyUnsafeParent(std::string const& candidate);

// Whether path names a private directory of the effective user; with
// followLink false, the entry at path itself, never what a link there
// points to.
bool IsPrivateDirectoryPath(std::string const& path, bool followLink);

// A descriptor for the same open file description at 3 or above, so that it
// can never stand in for a standard stream; fd is closed when moved. Returns
// -1 with errno set on failure, fd having been closed.
int KeepAboveStandardStreams(int fd);

// Removes the emptied directory at path, only while that path still names
// the directory open at dirFd: a directory swapped in under the name is not
// ours to remove. Raises "Failed to remove working directory".
void RemoveEmptiedDirectory(std::string const& path, int dirFd);
// The same for the entry called name in the directory open at parentFd.
void RemoveEmptiedDirectoryAt(int parentFd, std::string const& name,
                              int dirFd);
