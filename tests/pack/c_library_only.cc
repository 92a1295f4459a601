#include "c_library_only.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pack_test_support.h"
#include "support/unique_fd.h"

namespace packtest {
namespace {

namespace fs = std::filesystem;

constexpr char LIBRARY_DIR[] = "/usr/lib/x86_64-linux-gnu";

// A copy of the C library family's files of LIBRARY_DIR, as the libc6
// package lists them, with an empty gconv folder to bind the real one on.
// Empty when done, else why not.
std::string StageCLibraryOnly(std::string const& stage) {
  RunResult const listing = RunProgram({"dpkg", "-L", "libc6"});
  if (listing.status != 0) return "dpkg -L libc6 failed: " + listing.err;
  MakeDir(stage);
  MakeDir(stage + "/gconv");
  int copied = 0;
  for (std::string const& path : Lines(listing.out)) {
    fs::path const file(path);
    std::string const dir = file.parent_path();
    if (dir != LIBRARY_DIR && dir != "/lib/x86_64-linux-gnu") continue;
    if (fs::is_directory(fs::symlink_status(file))) continue;
    fs::copy(file, fs::path(stage) / file.filename(), fs::copy_options::copy_symlinks);
    ++copied;
  }
  return copied > 10 ? "" : "libc6 lists too few files in " + std::string(LIBRARY_DIR);
}

// A detached copy of the mount at `path`, taken before the sandbox's mounts
// can hide it (the build tree may lie under /tmp).
UniqueFd CloneMount(std::string const& path) {
  return UniqueFd(static_cast<int>(
      ::syscall(SYS_open_tree, AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
}

// Empty on success, else why the mount could not be made (in a user
// namespace of our own, a host mount may not be attached).
std::string Attach(UniqueFd const& tree, std::string const& target) {
  if (::syscall(SYS_move_mount, tree.get(), "", AT_FDCWD, target.c_str(),
                MOVE_MOUNT_F_EMPTY_PATH) == 0) {
    return "";
  }
  return "cannot mount over " + target + ": " + std::strerror(errno);
}

}  // namespace

std::unique_ptr<CLibraryOnlyMachine> CLibraryOnlyMachine::Enter(
    std::string const& scratch, CLibraryOnlyOptions const& options, std::string* skipReason) {
  *skipReason = StageCLibraryOnly(scratch + "/c-only");
  if (!skipReason->empty()) return nullptr;
  std::vector<std::pair<UniqueFd, std::string>> mounts;
  mounts.emplace_back(CloneMount(scratch + "/c-only"), LIBRARY_DIR);
  mounts.emplace_back(CloneMount(std::string(LIBRARY_DIR) + "/gconv"),
                      std::string(LIBRARY_DIR) + "/gconv");
  MakeDir(scratch + "/empty-dir");
  WriteFile(scratch + "/empty-file", "", 0644);
  for (std::string const& hidden : options.hidden) {
    bool const isDirectory = fs::is_directory(hidden);
    mounts.emplace_back(CloneMount(scratch + (isDirectory ? "/empty-dir" : "/empty-file")), hidden);
  }
  for (auto const& [tree, target] : mounts) {
    if (!tree) {
      *skipReason = "cannot copy a mount (open_tree): " + std::string(std::strerror(errno));
      return nullptr;
    }
  }
  nestbox::sandbox::SandboxOptions sandboxOptions;
  sandboxOptions.install = options.install;
  auto machine = std::unique_ptr<CLibraryOnlyMachine>(new CLibraryOnlyMachine);
  machine->sandbox_ = nestbox::sandbox::Sandbox::Enter(sandboxOptions, skipReason);
  if (!machine->sandbox_) return nullptr;
  for (auto const& [tree, target] : mounts) {
    *skipReason = Attach(tree, target);
    if (!skipReason->empty()) return nullptr;
  }
  return machine;
}

}  // namespace packtest
