#include "contents/file_copy.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>

#include "contents/build_identity.h"
#include "contents/embedded_contents.h"
#include "contents/file_identity.h"
#include "support/paths.h"
#include "support/system_error.h"
#include "support/unique_fd.h"

namespace {

// The block size that XFS and btrfs share at on this platform; packing with
// --align lays the data out for it.
constexpr std::uint64_t SHARED_BLOCK = 4096;

// The launcher's file, open for reading, and where the contents stream
// starts in it.
struct LauncherFile {
  UniqueFd fd;
  dev_t device = 0;
  std::uint64_t size = 0;
  std::uint64_t streamOffset = 0;
};

// File systems whose copy_file_range shares aligned blocks: XFS, btrfs and
// bcachefs. Elsewhere it copies in the kernel, which is no faster than the
// write from the mapped image (bench/), so the write stays.
bool SharesBlocks(int fd) {
  constexpr long XFS_MAGIC = 0x58465342;
  constexpr long BTRFS_MAGIC = 0x9123683e;
  constexpr long BCACHEFS_MAGIC = 0xca451a4e;
  struct statfs fileSystem {};
  if (::fstatfs(fd, &fileSystem) != 0) return false;
  long const type = static_cast<long>(fileSystem.f_type);
  return type == XFS_MAGIC || type == BTRFS_MAGIC || type == BCACHEFS_MAGIC;
}

bool SameFile(struct stat const& a, struct stat const& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path read at start names the running image unless the deliverable
// was replaced since; /proc/self/exe reaches the image in any case, except
// when the deliverable was started through the dynamic loader
// (ld-linux-x86-64.so.2 ./App), where both name the loader.
UniqueFd OpenRunningImage(struct stat& status) {
  struct stat image {};
  if (::stat("/proc/self/exe", &image) != 0) return UniqueFd();
  try {
    UniqueFd byPath(::open(LauncherPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (byPath && ::fstat(byPath.get(), &status) == 0 && SameFile(status, image)) return byPath;
  } catch (std::exception const&) {
    // No path known: the link below is all there is.
  }
  UniqueFd byLink(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (byLink && ::fstat(byLink.get(), &status) == 0 && SameFile(status, image)) return byLink;
  return UniqueFd();
}

// The file offset of the stream: the loadable segment of the program that
// holds it maps the file at a fixed distance.
std::optional<std::uint64_t> StreamFileOffset() {
  struct Search {
    std::uintptr_t address;
    std::optional<std::uint64_t> offset;
  } search{reinterpret_cast<std::uintptr_t>(EmbeddedStreamBegin()), std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* argument) -> int {
        auto& found = *static_cast<Search*>(argument);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          ElfW(Phdr) const& segment = info->dlpi_phdr[i];
          std::uintptr_t const start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type != PT_LOAD || found.address < start ||
              found.address - start >= segment.p_filesz) {
            continue;
          }
          found.offset = segment.p_offset + (found.address - start);
          return 1;
        }
        return 0;
      },
      &search);
  return search.offset;
}

// The blocks are shared from the file as they are on disk: only a file
// that carries this very build, checked in its own bytes, holds the stream
// at the offset the running image maps it from. Anything else (the loader,
// a file replaced under the same name) would give its own bytes in place of
// the carried ones.
bool IsRunningDeliverable(int fd) {
  try {
    return FileBuildIdentity(fd) == OwnBuildIdentity();
  } catch (std::exception const&) {
    return false;  // a running image without an identity: nothing to match
  }
}

std::optional<LauncherFile> OpenLauncherFile() {
  if (EmbeddedStreamBegin() == EmbeddedStreamEnd()) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> const streamOffset = StreamFileOffset();
  if (!streamOffset) return std::nullopt;
  struct stat status {};
  UniqueFd fd = OpenRunningImage(status);
  if (!fd || !SharesBlocks(fd.get()) || !IsRunningDeliverable(fd.get())) return std::nullopt;
  LauncherFile file;
  file.fd = std::move(fd);
  file.device = status.st_dev;
  file.size = static_cast<std::uint64_t>(status.st_size);
  file.streamOffset = *streamOffset;
  return file;
}

// Opened at the first file that could be shared, then kept for the life of
// the process; nullptr when there is nothing to share from.
LauncherFile* SharedSource() {
  static std::optional<LauncherFile> file = OpenLauncherFile();
  return file ? &*file : nullptr;
}

bool KernelCannot(int errorNumber) {
  return errorNumber == EXDEV || errorNumber == EINVAL || errorNumber == EOPNOTSUPP ||
         errorNumber == ENOSYS;
}

}  // namespace

std::uint64_t CopyFromLauncherFile(int fileFd, char const* data, std::uint64_t size) {
  if (size < SHARED_BLOCK) return 0;
  auto const address = reinterpret_cast<std::uintptr_t>(data);
  auto const streamStart = reinterpret_cast<std::uintptr_t>(EmbeddedStreamBegin());
  auto const streamEnd = reinterpret_cast<std::uintptr_t>(EmbeddedStreamEnd());
  if (address < streamStart || address > streamEnd || size > streamEnd - address) return 0;
  LauncherFile* const source = SharedSource();
  if (source == nullptr) return 0;
  std::uint64_t const offset = source->streamOffset + (address - streamStart);
  if (offset % SHARED_BLOCK != 0 || offset > source->size || size > source->size - offset) {
    return 0;
  }
  struct stat target {};
  if (::fstat(fileFd, &target) != 0 || target.st_dev != source->device) return 0;

  std::uint64_t copied = 0;
  while (copied < size) {
    auto sourceOffset = static_cast<off_t>(offset + copied);
    ssize_t const result =
        ::copy_file_range(source->fd.get(), &sourceOffset, fileFd, nullptr, size - copied, 0);
    if (result > 0) {
      copied += static_cast<std::uint64_t>(result);
      continue;
    }
    // A copy of 0 means that the launcher's file ends sooner than it did
    // when it was checked: the rest is written from memory.
    if (result == 0) return copied;
    int const savedErrno = errno;
    if (KernelCannot(savedErrno)) return copied;
    ThrowSystemError(savedErrno, "Failed to write to file");
  }
  return copied;
}
