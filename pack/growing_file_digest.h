#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include "pack/sha1.h"

// The SHA-1 of a file that this process is writing front to back, computed
// on a thread of its own that reads the file back (from the page cache) a
// little behind the writer, through a fixed buffer. Digesting a large
// deliverable then costs next to nothing on top of writing it, where two
// cores are free, and memory stays bounded.
class GrowingFileDigest {
 public:
  // Starts digesting `fd` from its first byte; `path` names it in errors.
  GrowingFileDigest(int fd, std::string const& path);
  GrowingFileDigest(GrowingFileDigest const&) = delete;
  GrowingFileDigest& operator=(GrowingFileDigest const&) = delete;
  // Stops the thread, unless Finish has.
  ~GrowingFileDigest();

  // The digest of the file's first `size` bytes, once they are all written
  // and read back. Raises the PackError that stopped the thread, if any.
  Sha1::Digest Finish(std::uint64_t size);

 private:
  void Run();

  int fd_;
  std::string path_;
  static constexpr std::uint64_t SIZE_UNKNOWN = UINT64_MAX;
  std::atomic<std::uint64_t> finalSize_{SIZE_UNKNOWN};
  std::atomic<bool> abandoned_{false};
  Sha1 digest_;
  std::exception_ptr failure_;
  std::thread thread_;
};
