#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "contents/parallel_checks.h"
#include "support/unique_fd.h"

// Checks an existing working directory against the records of a contents
// stream with one status query per entry. Every entry must be of its record's
// type, belong to the effective user, carry no group or other permission bits,
// lie on the working directory's own mount and, for a file, have one name only
// and the stored size. Nothing is followed through a symbolic link, at any
// depth.
//
// Directories are checked as their records come. Files are checked in
// batches, on other threads while the walk goes on where the machine has the
// processors for it, and at the latest by Finish, which raises the first
// file mismatch in stream order. A walk that fails on a later record calls
// Finish before it raises its own error, so that the first mismatch in stream
// order is always the one reported.
class EntryVerifier {
 public:
  explicit EntryVerifier(int dirFd);

  // Raises "We are not owners of the directory" on a mismatch.
  void VerifyDirectory(std::string const& name);
  void AddFile(std::string path, std::uint64_t size);
  // Raises "We are not owners of the file" or "Unexpected file size".
  void Finish();

 private:
  struct File {
    std::string path;
    std::uint64_t size;
    // Its parent is a directory this walk checked (see verification.cc).
    bool parentChecked;
  };
  // The directory a file's status is looked up in, kept open while the files
  // of one directory follow each other. One per thread.
  struct ParentCache {
    std::string name;
    UniqueFd fd;
  };

  void HandOverBatch();
  bool IsParentChecked(std::string const& path);
  void VerifyFile(File const& file, ParentCache& parents) const;
  bool IsPrivateEntry(std::string const& path, mode_t type, bool parentChecked,
                      std::uint64_t& size, ParentCache& parents) const;
  // The descriptor of a checked directory, dirFd_ for the top; -1 with errno.
  int CheckedParentFd(std::string_view parent, ParentCache& parents) const;

  int dirFd_;
  uid_t owner_;
  std::uint64_t mountId_ = 0;
  bool knowsMountId_ = false;
  // The members above are fixed before any batch runs; those below belong to
  // the walk's own thread (the batches carry what the other threads need),
  // but for checks_, which must stay last so that it is destroyed, and its
  // threads joined, first.
  std::unordered_set<std::string> checkedDirectories_;
  std::string lastParent_;
  bool lastParentChecked_ = false;
  ParentCache directoryParents_;
  std::vector<File> batch_;
  ParallelChecks checks_;
};
