#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// The one test of "private to the user" for everything the launcher takes
// as its own (working directories, their entries, the build record): owned
// by the effective user, and no permission bit for group or others. Anyone
// else who could write or even read there could change or watch what the
// application runs.
inline bool IsPrivateTo(uid_t user, uid_t owner, mode_t mode) {
  return owner == user && (mode & (S_IRWXG | S_IRWXO)) == 0;
}

inline bool IsPrivateToUser(struct stat const& status) {
  return IsPrivateTo(::geteuid(), status.st_uid, status.st_mode);
}
