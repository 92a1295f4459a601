// The checks of EntryVerifier for the records that are not plain files or
// directories: symbolic links and hard links (see verification.h).

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "contents/link_extraction.h"
#include "contents/verification.h"
#include "support/system_error.h"

namespace {

// statx gives the device as major and minor halves; recombined with makedev, they compare equal
// between a hard link and the file it names.
std::uint64_t DeviceOf(struct statx const& status) {
  return makedev(status.stx_dev_major, status.stx_dev_minor);
}

// Links have no more than PATH_MAX bytes of target; one byte more tells
// that the one found is longer than any stored one can be.
constexpr std::size_t LINK_TARGET_MAX = 4096;

}  // namespace

void EntryVerifier::VerifyLink(ContentsRecord const& record) {
  std::string const path = record.Path();
  bool const symlink = record.kind == RecordKind::SYMLINK;
  char const* const notOwned =
      symlink ? "We are not owners of the symbolic link" : "We are not owners of the file";
  struct statx status;
  bool const parentChecked = IsParentChecked(path);
  if (!IsPrivateEntry(path, symlink ? S_IFLNK : S_IFREG, parentChecked, status,
                      directoryParents_)) {
    ThrowSystemError(notOwned);
  }
  if (!symlink) {
    // For a hard link, only the device and inode are kept here; whether they are its target's is
    // settled later in FinishHardLinks, against the files noted through NoteLinkedFile.
    hardLinks_.push_back({record.target, DeviceOf(status), status.stx_ino});
    return;
  }
  ParentBeneath const at(dirFd_, path);
  if (at.fd() < 0) ThrowSystemError(notOwned);
  char target[LINK_TARGET_MAX + 1];
  // readlinkat adds no NUL, so the comparison below uses the returned length rather than the
  // buffer as a C string.
  ssize_t const length = ::readlinkat(at.fd(), at.leaf(), target, sizeof target);
  if (length < 0) ThrowSystemError(notOwned);
  if (std::string_view(target, static_cast<std::size_t>(length)) != record.target) {
    ThrowSystemError(EINVAL, "Unexpected symbolic link target");
  }
}

void EntryVerifier::NoteLinkedFile(std::string const& path, struct statx const& status) const {
  // VerifyFile calls this from batches running on several check threads, so the shared list is
  // only touched under the lock.
  std::lock_guard<std::mutex> const lock(linkedMutex_);
  linkedFiles_.push_back({path, status.stx_nlink, DeviceOf(status), status.stx_ino});
}

void EntryVerifier::FinishHardLinks() {
  std::map<std::string, LinkedFile const*> found;
  // Keyed by path, so each hard link's target is looked up by name; emplace keeps the first entry
  // if a path was noted twice.
  for (LinkedFile const& file : linkedFiles_) found.emplace(file.path, &file);
  std::map<std::string, std::uint32_t> expected;
  for (HardLink const& link : hardLinks_) {
    auto const file = found.find(link.target);
    if (file == found.end() || file->second->device != link.device ||
        file->second->inode != link.inode) {
      ThrowSystemError(EPERM, "We are not owners of the file");
    }
    ++expected[link.target];
  }
  for (LinkedFile const& file : linkedFiles_) {
    auto const links = expected.find(file.path);
    // A file with several names must have exactly one from its own record plus one per hard-link
    // record naming it. For example, a file with nlink 3 needs two hard links; a noted file that
    // no hard link names fails here.
    if (links == expected.end() || file.names != links->second + 1) {
      ThrowSystemError(EPERM, "We are not owners of the file");
    }
  }
}
