#pragma once

#include "contents/contents_record.h"

// Writes a symbolic link, hard link or times record below the working
// directory open at dirFd. Every path is reached beneath dirFd without
// following a link on the way, and nothing is followed at the end: a link is
// made as a link, a hard link names the file itself, a time is set on the
// entry itself. Raises through ThrowSystemError:
//   "Failed to create symbolic link", "Failed to create hard link" (also when
//   the target is not a regular file), "Failed to set modification time".
void WriteLinkOrTimes(int dirFd, ContentsRecord const& record);

// The directory part of a path below the top, opened beneath dirFd, and its
// last component. `fd` is dirFd itself for a top-level name; -1 with errno
// set when the directory cannot be reached.
class ParentBeneath {
 public:
  ParentBeneath(int dirFd, std::string const& path);
  ~ParentBeneath();
  ParentBeneath(ParentBeneath const&) = delete;
  ParentBeneath& operator=(ParentBeneath const&) = delete;

  int fd() const { return fd_; }
  char const* leaf() const { return leaf_.c_str(); }

 private:
  int fd_;
  bool owned_ = false;
  std::string leaf_;
};
