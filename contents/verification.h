#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "contents/contents_record.h"
#include "contents/parallel_checks.h"
#include "support/unique_fd.h"

// Checks an existing working directory against the records of a contents
// stream with one status query per entry. Every entry must be of its record's
// type, belong to the effective user, carry no group or other permission bits
// (but a symbolic link, whose bits mean nothing), lie on the working
// directory's own mount and, for a file, have the stored size and no names
// but the ones the stream's hard links give it. A symbolic link must hold its
// stored target; a hard link must name the very file of its target. Times are
// not checked: an application may touch its files. Nothing is followed
// through a symbolic link, at any depth.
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
  // A symbolic link is checked at once: "We are not owners of the symbolic
  // link", "Unexpected symbolic link target". A hard link's own entry too
  // ("We are not owners of the file"); that it names its target's file, by
  // FinishHardLinks.
  void VerifyLink(ContentsRecord const& record);
  // Raises "We are not owners of the file" or "Unexpected file size".
  void Finish();
  // After Finish, once the whole stream was read: every file with more than
  // one name has exactly the names that the stream gives it. Raises "We are
  // not owners of the file".
  void FinishHardLinks();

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
                      struct statx& status, ParentCache& parents) const;
  // A file that has more names than one, noted from any thread.
  struct LinkedFile {
    std::string path;
    std::uint32_t names;
    std::uint64_t device;
    std::uint64_t inode;
  };
  void NoteLinkedFile(std::string const& path, struct statx const& status) const;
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
  // The stream's hard links as found: their target's path and the file that
  // they name; and the files found with more names than one.
  struct HardLink {
    std::string target;
    std::uint64_t device;
    std::uint64_t inode;
  };
  std::vector<HardLink> hardLinks_;
  mutable std::mutex linkedMutex_;
  mutable std::vector<LinkedFile> linkedFiles_;
  ParallelChecks checks_;
};

// statx with the fields the checks use, or fstatat where statx is refused
// (then without the mount id).
int EntryStatus(int at, char const* path, int flags, struct statx& status);
