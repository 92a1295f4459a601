/*
 * Builds a file system of a chosen type in a sparse image file, attaches the image to a loop
 * device it allocates and mounts that device; it also measures free space and shared extents.
 * Create formats the image with the type's mkfs, makes /dev/loop-control and the device nodes
 * itself, and retries busy devices. Where the machine cannot do this, it returns null with a
 * reason; broken dependencies and endless contention throw. The LoopMount it returns keeps the
 * device descriptor and the mount point, and its destructor unmounts lazily so that autoclear can
 * release the device.
 */
#include "sandbox/loop_mount.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace nestbox::sandbox {
namespace {

// Large enough for mkfs.xfs, which refuses less than 300 MiB; sparse, so
// only what is written takes memory of the tmpfs.
constexpr off_t IMAGE_BYTES = off_t{512} << 20;

// The sbin directories are tried before the bin ones, and the first executable match wins; an
// empty result makes Create throw.
std::string FindProgram(std::string const& name) {
  for (char const* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string const path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs the program quietly; true when it exits with 0.
bool Succeeds(std::vector<std::string> const& argv) {
  // Only stdout and stderr go to /dev/null; stdin is inherited. posix_spawn does no PATH search,
  // so argv[0] must be a full path, as FindProgram returns.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (std::string const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int const failure = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return false;
  int status = 0;
  // Only EINTR is retried; any other wait failure, and an end by a signal, counts as failure.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Why(std::string const& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

std::unique_ptr<LoopMount> LoopMount::Create(std::string const& type, std::string const& image,
                                             std::string const& mountPoint,
                                             std::string* skipReason) {
  std::string const mkfs = FindProgram("mkfs." + type);
  // A dependency of the tests (scripts/install-deps.sh): missing, it is a
  // broken machine, not one to pass over.
  if (mkfs.empty()) {
    throw std::runtime_error("mkfs." + type + " is missing: scripts/install-deps.sh installs " +
                             type + "progs");
  }
  {
    // The block closes this write descriptor before mkfs opens the image; ftruncate only sets the
    // length, so the 512 MiB stay unallocated.
    UniqueFd file(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file || ::ftruncate(file.get(), IMAGE_BYTES) != 0) {
      throw std::system_error(errno, std::generic_category(), "image " + image);
    }
  }
  // A failing mkfs means a skip, not a throw.
  if (!Succeeds({mkfs, "-q", "-f", image})) {
    *skipReason = mkfs + " failed on " + image;
    return nullptr;
  }
  // The nodes are made in the sandbox's private /dev.
  if (::mknod("/dev/loop-control", S_IFCHR | 0600, ::makedev(10, 237)) != 0 && errno != EEXIST) {
    *skipReason = Why("no loop devices: cannot make /dev/loop-control", errno);
    return nullptr;
  }
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    *skipReason = Why("no loop devices: /dev/loop-control", errno);
    return nullptr;
  }
  UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing) throw std::system_error(errno, std::generic_category(), "image " + image);
  std::unique_ptr<LoopMount> mount(new LoopMount());
  std::string devicePath;
  // The free device that the kernel names can be taken by another process
  // (another case, losetup) before the image is attached to it: EBUSY, and
  // another free one is asked for.
  constexpr int ATTEMPTS = 64;
  // Each attempt asks the kernel again, so a device taken between the ask and LOOP_CONFIGURE costs
  // one attempt. For example, loop3 answers EBUSY, its descriptor is closed, and the next attempt
  // may get loop4; the 64th EBUSY throws.
  for (int attempt = 1;; ++attempt) {
    int const number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      *skipReason = Why("no free loop device", errno);
      return nullptr;
    }
    devicePath = "/dev/loop" + std::to_string(number);
    // Block major 7 with the free number as minor; EEXIST is accepted because the node may remain
    // from an earlier use of that number.
    if (::mknod(devicePath.c_str(), S_IFBLK | 0600,
                ::makedev(7, static_cast<unsigned>(number))) != 0 && errno != EEXIST) {
      *skipReason = Why("cannot make " + devicePath, errno);
      return nullptr;
    }
    mount->device_.reset(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC));
    if (!mount->device_) {
      *skipReason = Why(devicePath, errno);
      return nullptr;
    }
    loop_config config {};
    // The image is opened read-write here (backing) and closed when Create returns; the configured
    // device keeps its own hold on the file.
    config.fd = static_cast<__u32>(backing.get());
    // Detached by the kernel once the mount and this descriptor are gone.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(mount->device_.get(), LOOP_CONFIGURE, &config) == 0) break;
    int const error = errno;
    // The device is closed before the next attempt, so no stale descriptor remains on a device
    // that another process now owns.
    mount->device_.reset();
    if (error != EBUSY) {
      *skipReason = Why("cannot attach " + image + " to " + devicePath, error);
      return nullptr;
    }
    if (attempt == ATTEMPTS) {
      throw std::system_error(error, std::generic_category(),
                              "attach " + image + ": every free loop device was taken");
    }
  }
  ::mkdir(mountPoint.c_str(), 0755);
  if (::mount(devicePath.c_str(), mountPoint.c_str(), type.c_str(), 0, nullptr) != 0) {
    *skipReason = Why("cannot mount " + type + " from " + devicePath, errno);
    return nullptr;
  }
  // This is set only once mount has succeeded, so the destructor unmounts only what was mounted,
  // including when chmod throws next.
  mount->mountPoint_ = mountPoint;
  if (::chmod(mountPoint.c_str(), 0755) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + mountPoint);
  }
  return mount;
}

LoopMount::~LoopMount() {
  // An empty mountPoint_ means Create never mounted anything.
  if (!mountPoint_.empty()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

unsigned long long LoopMount::FreeBytes(std::string const& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    throw std::system_error(errno, std::generic_category(), "statvfs " + path);
  }
  // f_bfree includes the blocks reserved for root. For example, 1000 free blocks × 4096 bytes make
  // 4,096,000.
  return static_cast<unsigned long long>(vfs.f_bfree) * vfs.f_frsize;
}

unsigned long long SharedBytes(std::string const& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::system_error(errno, std::generic_category(), "open " + path);
  constexpr unsigned EXTENTS = 256;
  // This holds the header plus 256 extents; it is zeroed on each round because the kernel fills it
  // anew.
  std::vector<char> buffer(sizeof(fiemap) + EXTENTS * sizeof(fiemap_extent));
  unsigned long long shared = 0;
  __u64 start = 0;
  for (;;) {
    auto* const map = reinterpret_cast<fiemap*>(buffer.data());
    std::memset(buffer.data(), 0, buffer.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = EXTENTS;
    if (::ioctl(file.get(), FS_IOC_FIEMAP, map) != 0) {
      throw std::system_error(errno, std::generic_category(), "FIEMAP " + path);
    }
    // No extents past start ends the walk; a file without extents yields 0.
    if (map->fm_mapped_extents == 0) return shared;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      fiemap_extent const& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared += extent.fe_length;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return shared;
      // When a batch of 256 fills without FIEMAP_EXTENT_LAST, the next round resumes at the end of
      // the last extent. For example, an extent at 0 with length 4096 makes the next start 4096.
      start = extent.fe_logical + extent.fe_length;
    }
  }
}

}  // namespace nestbox::sandbox
