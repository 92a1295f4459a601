#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/unique_fd.h"

// Checks an existing working directory against the records of a contents
// stream with one status query per entry. Every entry must be of its record's
// type, belong to the effective user, carry no group or other permission bits,
// lie on the working directory's own mount and, for a file, have one name only
// and the stored size. Nothing is followed through a symbolic link, at any
// depth.
//
// Directories are checked as their records come; files are collected and
// checked by Finish, on several threads when there are many of them. Of
// several mismatches, the one whose record comes first is raised.
class EntryVerifier {
 public:
  explicit EntryVerifier(int dirFd);

  // Raises "We are not owners of the directory" on a mismatch.
  void VerifyDirectory(std::string const& name);
  // Checked by Finish.
  void AddFile(std::string path, std::uint64_t size);
  // Raises "We are not owners of the file" or "Unexpected file size" for the
  // first file in stream order that does not match.
  void Finish();

  // The directory a file's status is looked up in, kept open while the files
  // of one directory follow each other. One per thread.
  struct ParentCache {
    std::string name;
    UniqueFd fd;
  };

 private:
  struct File {
    std::string path;
    std::uint64_t size;
  };

  void VerifyFile(File const& file, ParentCache& parents) const;
  // Checks files [begin, end) in order up to the first mismatch, whose error
  // it leaves in `error`.
  void VerifyFiles(std::size_t begin, std::size_t end,
                   std::exception_ptr& error) const;
  bool IsPrivateEntry(std::string const& path, mode_t type, std::uint64_t& size,
                      ParentCache& parents) const;
  // The descriptor of a checked directory, dirFd_ for the top; -1 with errno.
  int CheckedParentFd(std::string_view parent, ParentCache& parents) const;

  int dirFd_;
  uid_t owner_;
  std::uint64_t mountId_ = 0;
  bool knowsMountId_ = false;
  // Directories checked so far, by their path as stored; read-only while the
  // files are checked.
  std::unordered_set<std::string> checkedDirectories_;
  ParentCache directoryParents_;
  std::vector<File> files_;
};
