#pragma once

#include <sys/types.h>

#include <string>

namespace nestbox::sandbox {

// A fresh directory for one test, parent/<prefix>.XXXXXX with exactly the
// given mode, removed with everything in it (modes opened up first) when the
// object goes. The parent is the caller's choice: a folder of the build tree
// (never the host's /tmp), or inside a sandbox a folder on one of its fresh
// mounts, since the build tree may lie under a host /tmp that the sandbox
// hides. A missing parent is created. Raises std::system_error when the
// directory cannot be made.
class ScratchDir {
 public:
  ScratchDir(std::string const& parent, mode_t mode, std::string const& prefix = "t");
  ~ScratchDir();
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;

  std::string const& Path() const { return path_; }
  std::string Join(std::string const& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

}  // namespace nestbox::sandbox
