#include "contents/verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>

#include "contents/beneath.h"
#include "support/private_to_user.h"
#include "support/system_error.h"
#include "support/unique_fd.h"
#include "support/usable_processors.h"

// Why one statx per entry is as safe as opening each entry beneath the
// directory without following links:
//
// statx with AT_SYMLINK_NOFOLLOW reports a link in the last component as a
// link, but follows links in the components before it. It is used only for a
// name inside a directory that this walk has already checked itself, and
// only where that directory's own parent was checked too, up to the top:
// whether a record's parent counts as checked is settled on the walk's
// thread when the record is read, from the directory records read before it,
// whichever thread then makes the query. A checked directory was a real
// directory of the effective user, without group or other bits, when it was
// checked, and nobody but that user (or root) can replace what lies inside
// it; the walk runs under the locks that keep runs of the launcher out. So
// no component before the last is a link, neither when a checked directory
// is opened by its path (once, and kept open while its files follow each
// other) nor in the lookup of the name inside it. Any other path (one with
// ".", "..", an empty component, a NUL byte, or an ancestor that no earlier
// record named) is opened beneath the directory instead, which refuses links
// at every depth.
//
// Files are checked in batches on up to THREADS_MAX threads while the walk
// goes on: on a tree of thousands of files the status queries are most of a
// reuse's time, and the directory cache answers them in parallel.
//
// The mount id of every entry is compared with the directory's own, so that
// verification never trusts what another mount shows inside the directory.
// Kernels before 5.8 do not report it; then only the other tests hold.

namespace {

constexpr unsigned STATUS_FIELDS = STATX_TYPE | STATX_MODE | STATX_UID | STATX_NLINK |
                                   STATX_INO | STATX_SIZE | STATX_MNT_ID;

// Some container profiles refuse statx with EPERM, which it never answers
// itself (glibc covers ENOSYS); then fstatat tells the same, but the mount id.
std::atomic<bool> g_noStatx{false};

}  // namespace

int EntryStatus(int at, char const* path, int flags, struct statx& status) {
  if (!g_noStatx.load(std::memory_order_relaxed)) {
    if (::statx(at, path, flags, STATUS_FIELDS, &status) == 0) return 0;
    if (errno != EPERM) return -1;
    g_noStatx.store(true, std::memory_order_relaxed);
  }
  struct stat old;
  if (::fstatat(at, path, &old, flags) != 0) return -1;
  status = {};
  status.stx_mask = STATX_BASIC_STATS;
  status.stx_mode = static_cast<std::uint16_t>(old.st_mode);
  status.stx_uid = old.st_uid;
  status.stx_nlink = static_cast<std::uint32_t>(old.st_nlink);
  status.stx_size = static_cast<std::uint64_t>(old.st_size);
  status.stx_ino = old.st_ino;
  status.stx_dev_major = major(old.st_dev);
  status.stx_dev_minor = minor(old.st_dev);
  return 0;
}

namespace {

// "d/e/f": plain names only, each before the last a directory. A NUL byte
// would end the name the kernel sees early.
bool IsPlainPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (;;) {
    auto const slash = path.find('/');
    std::string_view const component = path.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::string_view ParentOf(std::string_view path) {
  auto const slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Files are handed to the other threads in batches of this many: a batch
// is a few milliseconds of status queries, against some microseconds to hand
// it over.
constexpr std::size_t FILES_PER_BATCH = 256;
// Lookups in the directory cache scale well, but the files of one deliverable
// rarely justify more.
constexpr std::size_t THREADS_MAX = 4;

// One per processor this process may run on, up to THREADS_MAX.
std::size_t CheckThreads() { return std::min(UsableProcessors(), THREADS_MAX); }

// Out of descriptors, the parent cannot be held open; the path from the top
// is then looked up whole, which is as safe (see the top of this file).
bool IsOutOfDescriptors(int errorNumber) {
  return errorNumber == EMFILE || errorNumber == ENFILE || errorNumber == ENOMEM;
}

}  // namespace

EntryVerifier::EntryVerifier(int dirFd)
    : dirFd_(dirFd), owner_(::geteuid()), checks_(CheckThreads()) {
  struct statx status;
  if (::statx(dirFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0 &&
      (status.stx_mask & STATX_MNT_ID) != 0) {
    mountId_ = status.stx_mnt_id;
    knowsMountId_ = true;
  }
}

void EntryVerifier::VerifyDirectory(std::string const& name) {
  struct statx status;
  bool const parentChecked = IsParentChecked(name);
  if (!IsPrivateEntry(name, S_IFDIR, parentChecked, status, directoryParents_)) {
    ThrowSystemError("We are not owners of the directory");
  }
  if (parentChecked) checkedDirectories_.insert(name);
  lastParent_.clear();  // it may be this one
}

void EntryVerifier::AddFile(std::string path, std::uint64_t size) {
  bool const parentChecked = IsParentChecked(path);
  batch_.push_back({std::move(path), size, parentChecked});
  if (batch_.size() == FILES_PER_BATCH) HandOverBatch();
}

void EntryVerifier::Finish() {
  if (!batch_.empty()) HandOverBatch();
  checks_.Finish();
}

void EntryVerifier::HandOverBatch() {
  checks_.Add([this, files = std::move(batch_)] {
    ParentCache parents;
    for (File const& file : files) VerifyFile(file, parents);
  });
  batch_.clear();
}

bool EntryVerifier::IsParentChecked(std::string const& path) {
  if (!IsPlainPath(path)) return false;
  std::string_view const parent = ParentOf(path);
  if (parent.empty()) return true;
  // Files come grouped by directory: ask the set once per group.
  if (parent != lastParent_) {
    lastParent_ = parent;
    lastParentChecked_ = checkedDirectories_.count(lastParent_) != 0;
  }
  return lastParentChecked_;
}

void EntryVerifier::VerifyFile(File const& file, ParentCache& parents) const {
  struct statx status;
  if (!IsPrivateEntry(file.path, S_IFREG, file.parentChecked, status, parents)) {
    ThrowSystemError("We are not owners of the file");
  }
  if (status.stx_size != file.size) ThrowSystemError(EINVAL, "Unexpected file size");
  // A second name could make the run trust a file that lives elsewhere:
  // only the names that the stream's hard links give it may be there.
  if (status.stx_nlink != 1) NoteLinkedFile(file.path, status);
}

int EntryVerifier::CheckedParentFd(std::string_view parent,
                                   ParentCache& parents) const {
  if (parent.empty()) return dirFd_;
  if (parents.fd && parent == parents.name) return parents.fd.get();
  // Only a directory this walk has checked is opened this way (see the top of
  // this file); keeping it open makes each entry's lookup one component, as
  // in a tree walk such as du's.
  parents.fd.reset();
  parents.name = parent;
  parents.fd.reset(::openat(dirFd_, parents.name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return parents.fd ? parents.fd.get() : -1;
}

bool EntryVerifier::IsPrivateEntry(std::string const& path, mode_t type,
                                   bool parentChecked, struct statx& status,
                                   ParentCache& parents) const {
  if (parentChecked) {
    std::string_view const parent = ParentOf(path);
    int parentFd = CheckedParentFd(parent, parents);
    char const* leaf = path.c_str() + (parent.empty() ? 0 : parent.size() + 1);
    if (parentFd < 0) {
      if (!IsOutOfDescriptors(errno)) return false;
      parentFd = dirFd_;
      leaf = path.c_str();
    }
    if (EntryStatus(parentFd, leaf, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, status) != 0) {
      return false;
    }
  } else {
    UniqueFd entry(OpenBeneath(dirFd_, path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return false;
    if (EntryStatus(entry.get(), "", AT_EMPTY_PATH, status) != 0) return false;
  }
  if ((status.stx_mode & S_IFMT) != type) {
    errno = type == S_IFDIR ? ENOTDIR : EINVAL;
    return false;
  }
  if (knowsMountId_ && (status.stx_mask & STATX_MNT_ID) != 0 &&
      status.stx_mnt_id != mountId_) {
    errno = EXDEV;
    return false;
  }
  // A symbolic link's own permission bits mean nothing and are always 0777.
  if (type == S_IFLNK ? status.stx_uid != owner_
                      : !IsPrivateTo(owner_, status.stx_uid, status.stx_mode)) {
    errno = EPERM;
    return false;
  }
  return true;
}
