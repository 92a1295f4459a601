#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pack/scratch_cleanup.h"
#include "support/unique_fd.h"

// A file written under a hidden temporary name in the directory of its final
// path, and renamed over the final path by Commit. Until then nothing exists
// under the final name; a PendingFile that is never committed removes its
// temporary, so a failure leaves nothing half-written behind.
class PendingFile {
 public:
  explicit PendingFile(std::string finalPath);
  PendingFile(PendingFile const&) = delete;
  PendingFile& operator=(PendingFile const&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  std::string const& finalPath() const { return finalPath_; }
  void Write(std::string_view bytes);
  // Gives the file the mode of a newly created file (`mode`, 0666 or 0777
  // for a program, less the umask), closes it and renames it into place.
  void Commit(mode_t mode = 0666);

 private:
  std::string finalPath_;
  std::string tempPath_;
  UniqueFd fd_;
  bool committed_ = false;
  std::optional<scratch_cleanup::Registration> registration_;
};

// Writes all of `bytes` at the file's position, across short writes and
// interruptions. Raises a PackError naming path.
void WriteFully(int fd, std::string_view bytes, std::string const& path);

// The directory part of a path ("." when it has none); the path itself made
// absolute against the current directory when it is relative.
std::string DirectoryOf(std::string const& path);
std::string AbsolutePath(std::string const& path);
