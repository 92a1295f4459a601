#include "contents/file_writing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>

#include "contents/beneath.h"
#include "contents/contents_record.h"
#include "contents/file_copy.h"
#include "support/system_error.h"
#include "support/unique_fd.h"
#include "support/write_all.h"

namespace {

// Each write is at most this large, and the pages of the image that it copies
// from are mapped just before it (MapSourcePages). With the pages mapped,
// writes of 1 MiB, 4 MiB or a whole file all run at the copy limit (bench/);
// without, 1 MiB was the best size tried and a whole multi-megabyte file
// takes twice as long, so 1 MiB also keeps kernels that cannot map ahead fast.
constexpr std::uint64_t WRITE_CHUNK = std::uint64_t{1} << 20;

// Below this a piece is mapped by the copy's first fault anyway, and the extra
// call would cost more than it saves.
constexpr std::uint64_t MAP_AHEAD_MIN = std::uint64_t{64} << 10;

// A write from pages of the image that are not mapped yet copies until it
// faults, maps a small window and goes on in ever smaller steps, down to one
// page. Mapped beforehand in one call, the same pages are copied in large
// steps. Only speed depends on it, so a refusal (a kernel before 5.14) is
// ignored, and errno stays as it was for the write that follows.
void MapSourcePages(char const* data, std::uint64_t size) {
  static std::uintptr_t const pageMask =
      static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1;
  auto const begin = reinterpret_cast<std::uintptr_t>(data) & ~pageMask;
  auto const end =
      (reinterpret_cast<std::uintptr_t>(data) + size + pageMask) & ~pageMask;
  int const savedErrno = errno;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
  errno = savedErrno;
}

UniqueFd CreateFile(int dirFd, std::string const& path, mode_t mode, Creation creation) {
  int const replaceOrNot = creation == Creation::EXCLUSIVE ? O_EXCL : O_TRUNC;
  UniqueFd file(OpenBeneath(dirFd, path,
                            O_WRONLY | O_CREAT | replaceOrNot | O_NOFOLLOW | O_CLOEXEC,
                            mode));
  if (!file) ThrowSystemError("Failed to open file");
  return file;
}

void WriteOrThrow(UniqueFd& file, char const* data, std::uint64_t size) {
  if (!WriteAll(file.get(), data, size)) {
    int const savedErrno = errno;
    file.reset();
    ThrowSystemError(savedErrno, "Failed to write to file");
  }
}

void SetTime(int fd, timespec const& modified) {
  // The access time is left as the extraction made it, as for every entry.
  timespec const times[2] = {{0, UTIME_OMIT}, modified};
  if (::futimens(fd, times) != 0) ThrowSystemError("Failed to set modification time");
}

void Close(UniqueFd& file) {
  if (::close(file.release()) != 0) ThrowSystemError("Failed to close file");
}

}  // namespace

std::optional<timespec> TakeTimeRecordedNext(std::string const& path, ContentsReader& reader) {
  ContentsReader next = reader;
  ContentsRecord record;
  try {
    if (!ReadStreamRecord(next, record)) return std::nullopt;
  } catch (std::exception const&) {
    return std::nullopt;  // the walk meets it, after this file, as one thread would
  }
  if (record.kind != RecordKind::TIMES || record.name != path) return std::nullopt;
  reader = next;
  return timespec{static_cast<time_t>(record.seconds), static_cast<long>(record.nanoseconds)};
}

void WriteFile(int dirFd, std::string const& path, char const* data, std::uint64_t size,
               mode_t mode, Creation creation, std::optional<timespec> const& modified) {
  UniqueFd file = CreateFile(dirFd, path, mode, creation);
  for (std::uint64_t written = CopyFromLauncherFile(file.get(), data, size); written < size;) {
    auto const chunk = std::min(size - written, WRITE_CHUNK);
    if (chunk >= MAP_AHEAD_MIN) MapSourcePages(data + written, chunk);
    WriteOrThrow(file, data + written, chunk);
    written += chunk;
  }
  if (modified) SetTime(file.get(), *modified);
  Close(file);
}

void WritePackedFile(int dirFd, std::string const& path, std::uint64_t size, mode_t mode,
                     Creation creation, PackedData& packed, ContentsReader& reader) {
  UniqueFd file = CreateFile(dirFd, path, mode, creation);
  packed.Take(size, reader, [&](char const* data, std::uint64_t piece) {
    WriteOrThrow(file, data, piece);
  });
  if (std::optional<timespec> const modified = TakeTimeRecordedNext(path, reader)) {
    SetTime(file.get(), *modified);
  }
  Close(file);
}

