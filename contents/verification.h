#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_set>

// Checks an existing working directory against the records of a contents
// stream, one record at a time in stream order, with one status query per
// entry. Every entry must be of its record's type, belong to the effective
// user, carry no group or other permission bits, lie on the working
// directory's own mount and, for a file, have one name only and the stored
// size. Nothing is followed through a symbolic link, at any depth.
class EntryVerifier {
 public:
  explicit EntryVerifier(int dirFd);

  // Raises "We are not owners of the directory" on a mismatch.
  void VerifyDirectory(std::string const& name);
  // Raises "We are not owners of the file" or "Unexpected file size".
  void VerifyFile(std::string const& path, std::uint64_t size);

 private:
  bool IsPrivateEntry(std::string const& path, mode_t type,
                      std::uint64_t& size);

  int dirFd_;
  uid_t owner_;
  std::uint64_t mountId_ = 0;
  bool knowsMountId_ = false;
  // Directories checked so far, by their path as stored.
  std::unordered_set<std::string> checkedDirectories_;
};
