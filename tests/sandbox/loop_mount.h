#pragma once

// A file system of a chosen type (xfs, btrfs) on a loop device, mounted
// inside the sandbox: the image file lies in the sandbox's own /tmp and the
// device node in its own /dev, so nothing of it is seen outside. Needs
// root in the first user namespace (loop devices and block-device mounts
// are not namespaced) and the type's mkfs program.

#include <memory>
#include <string>

#include "support/unique_fd.h"

namespace nestbox::sandbox {

class LoopMount {
 public:
  // Null, with the reason in *skipReason, when this system cannot make one
  // (no loop device, no privilege, no kernel support). A missing mkfs
  // program, a dependency of the tests, throws, as does a device taken by
  // others again and again (each EBUSY is retried with another one).
  static std::unique_ptr<LoopMount> Create(std::string const& type, std::string const& image,
                                           std::string const& mountPoint,
                                           std::string* skipReason);
  LoopMount(LoopMount const&) = delete;
  LoopMount& operator=(LoopMount const&) = delete;
  // Unmounts (lazily, should a process still hold a file there); the device
  // goes away with its last user.
  ~LoopMount();

  // Free space as statvfs reports it to root.
  static unsigned long long FreeBytes(std::string const& path);

 private:
  LoopMount() = default;
  std::string mountPoint_;
  UniqueFd device_;
};

// Bytes of the file that lie in extents shared with another file (FIEMAP).
unsigned long long SharedBytes(std::string const& path);

}  // namespace nestbox::sandbox
