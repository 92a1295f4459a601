/*
 * Copies a file entry's data into a ByteSink after checking, on the open descriptor, that it is
 * still a regular file of the size the walk recorded. Reads of at most 1 MiB go straight into
 * space the sink reserves, and a final one-byte read proves the file did not grow.
 */
#include "pack/file_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pack/pack_error.h"
#include "support/unique_fd.h"

namespace {

constexpr std::uint64_t READ_SIZE = 1 << 20;

}  // namespace

void ReadFileData(AppEntry const& file, ByteSink& output) {
  UniqueFd input(::open(file.sourcePath.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!input) {
    int const savedErrno = errno;
    ThrowPackErrno(file.sourcePath, "cannot open", savedErrno);
  }
  struct stat status {};
  if (::fstat(input.get(), &status) != 0) {
    int const savedErrno = errno;
    ThrowPackErrno(file.sourcePath, "cannot examine", savedErrno);
  }
  // A directory or fifo put in its place, or a size changed since the walk, is refused before any
  // byte is copied.
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != file.size) {
    ThrowPackError(file.sourcePath, "changed while being packed");
  }
  std::uint64_t left = file.size;
  while (left > 0) {
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(left, READ_SIZE));
    char* const target = output.Reserve(room);
    ssize_t const got = ::read(input.get(), target, room);
    if (got < 0) {
      int const savedErrno = errno;
      // Each Reserve is matched by a Commit, here of zero bytes, before the read is retried or the
      // error raised.
      output.Commit(room, 0);
      if (savedErrno == EINTR) continue;
      ThrowPackErrno(file.sourcePath, "cannot read", savedErrno);
    }
    output.Commit(room, static_cast<std::size_t>(got));
    // End of file before `size` bytes means the file shrank.
    if (got == 0) ThrowPackError(file.sourcePath, "changed while being packed");
    left -= static_cast<std::uint64_t>(got);
  }
  // Nor may it have grown since it was measured.
  char extra = 0;
  ssize_t got = 0;
  do {
    got = ::read(input.get(), &extra, 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int const savedErrno = errno;
    ThrowPackErrno(file.sourcePath, "cannot read", savedErrno);
  }
  if (got > 0) ThrowPackError(file.sourcePath, "changed while being packed");
}

