/*
 * Creates symbolic links and hard links and sets modification times for stream records. Each path
 * is reached through ParentBeneath, which opens the path's directory part beneath dirFd and keeps
 * the last component for the *at calls. WriteLinkOrTimes picks the helper by record kind and
 * ignores any other kind. Every helper raises through ThrowSystemError with the failing call's
 * errno, and a ParentBeneath whose directory could not be opened reports fd -1.
 */
#include "contents/link_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "contents/beneath.h"
#include "support/system_error.h"

ParentBeneath::ParentBeneath(int dirFd, std::string const& path) : fd_(dirFd) {
  std::string const beneath = BeneathPath(path);
  auto const slash = beneath.rfind('/');
  if (slash == std::string::npos) {
    leaf_ = beneath;
    return;
  }
  leaf_ = beneath.substr(slash + 1);
  fd_ = OpenBeneath(dirFd, beneath.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The destructor closes only a descriptor opened here; a top-level name borrows dirFd, which
  // stays the caller's to close.
  owned_ = fd_ >= 0;
}

ParentBeneath::~ParentBeneath() {
  if (owned_) ::close(fd_);
}

namespace {

void CreateSymlink(int dirFd, ContentsRecord const& record) {
  ParentBeneath const at(dirFd, record.Path());
  if (at.fd() < 0 || ::symlinkat(record.target.c_str(), at.fd(), at.leaf()) != 0) {
    ThrowSystemError("Failed to create symbolic link");
  }
}

void CreateHardLink(int dirFd, ContentsRecord const& record) {
  ParentBeneath const from(dirFd, record.target);
  ParentBeneath const at(dirFd, record.Path());
  if (from.fd() < 0 || at.fd() < 0) ThrowSystemError("Failed to create hard link");
  // Only a file that the stream made may get a second name.
  struct stat status;
  if (::fstatat(from.fd(), from.leaf(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowSystemError("Failed to create hard link");
  }
  // A target that is a directory, symbolic link or device is refused with EPERM before linkat is
  // tried, so the new name can only be a regular file's.
  if (!S_ISREG(status.st_mode)) ThrowSystemError(EPERM, "Failed to create hard link");
  // Flags 0: a link in the target's place would be linked, never followed.
  if (::linkat(from.fd(), from.leaf(), at.fd(), at.leaf(), 0) != 0) {
    ThrowSystemError("Failed to create hard link");
  }
}

void SetModificationTime(int dirFd, ContentsRecord const& record) {
  ParentBeneath const at(dirFd, record.name);
  // The access time is left as the extraction made it: only the
  // modification time is carried.
  timespec const times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(record.seconds),
                              static_cast<long>(record.nanoseconds)}};
  // AT_SYMLINK_NOFOLLOW sets the time on a symbolic link itself rather than on whatever it points
  // to.
  if (at.fd() < 0 || ::utimensat(at.fd(), at.leaf(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowSystemError("Failed to set modification time");
  }
}

}  // namespace

void WriteLinkOrTimes(int dirFd, ContentsRecord const& record) {
  switch (record.kind) {
    case RecordKind::SYMLINK:
      return CreateSymlink(dirFd, record);
    case RecordKind::HARD_LINK:
      return CreateHardLink(dirFd, record);
    case RecordKind::TIMES:
      return SetModificationTime(dirFd, record);
    default:
      return;
  }
}
