#include "sandbox/scratch_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "sandbox/files.h"  // RemoveTree

namespace nestbox::sandbox {

ScratchDir::ScratchDir(std::string const& parent, mode_t mode, std::string const& prefix) {
  // Only the last level: the build tree's folders exist, and a sandbox's
  // mount is there before the case. A parent that cannot be made shows in
  // mkdtemp's error.
  (void)::mkdir(parent.c_str(), 0755);
  std::string pattern = parent + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  if (::chmod(pattern.c_str(), mode) != 0) {
    int const savedErrno = errno;
    RemoveTree(pattern);
    throw std::system_error(savedErrno, std::generic_category(), "chmod " + pattern);
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

}  // namespace nestbox::sandbox
