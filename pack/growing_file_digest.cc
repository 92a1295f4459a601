/*
 * Runs the reader thread behind GrowingFileDigest. Run polls the file's size with fstat, hashes
 * whatever new bytes that size covers, and stops at the size Finish publishes through finalSize_.
 * Finish joins before touching digest_ or failure_, so until then the thread alone writes them.
 */
#include "pack/growing_file_digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "pack/pack_error.h"

namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 20;

}  // namespace

// thread_ is declared last, so the thread starts only after every member it reads has been built.
GrowingFileDigest::GrowingFileDigest(int fd, std::string const& path)
    : fd_(fd), path_(path), thread_([this] { Run(); }) {}

GrowingFileDigest::~GrowingFileDigest() {
  if (thread_.joinable()) {
    abandoned_ = true;
    thread_.join();
  }
}

Sha1::Digest GrowingFileDigest::Finish(std::uint64_t size) {
  finalSize_ = size;
  thread_.join();
  if (failure_) std::rethrow_exception(failure_);
  return digest_.Finish();
}

void GrowingFileDigest::Run() {
  try {
    std::vector<char> buffer(BUFFER_SIZE);
    std::uint64_t position = 0;
    while (!abandoned_) {
      // Read once per pass so that the end test and the clamp below use the same size.
      std::uint64_t const finalSize = finalSize_;
      if (position == finalSize) return;
      // What the writer has finished: a write is in the file when the
      // file's size covers it.
      struct stat status {};
      if (::fstat(fd_, &status) != 0) {
        int const savedErrno = errno;
        ThrowPackErrno(path_, "cannot read back", savedErrno);
      }
      std::uint64_t const written = std::min(static_cast<std::uint64_t>(status.st_size), finalSize);
      if (written <= position) {
        // With the final size known, no progress means the file is shorter than promised; before
        // that the writer may still be busy, so wait 500 µs and look again.
        if (finalSize != SIZE_UNKNOWN) ThrowPackError(path_, "cannot read back: the file shrank");
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      std::size_t const wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(written - position, buffer.size()));
      ssize_t const got = ::pread(fd_, buffer.data(), wanted, static_cast<off_t>(position));
      if (got < 0) {
        int const savedErrno = errno;
        if (savedErrno == EINTR) continue;
        ThrowPackErrno(path_, "cannot read back", savedErrno);
      }
      if (got == 0) ThrowPackError(path_, "cannot read back: the file shrank");
      digest_.Update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      position += static_cast<std::uint64_t>(got);
    }
  } catch (...) {
    failure_ = std::current_exception();
  }
}
