/*
 * Manages a scratch directory in the current directory with a target folder that inputs write into
 * and a neighbour folder that must stay as created. The constructor fills the neighbour and
 * snapshots it. Reset runs before each input, and CheckNothingElseChanged runs after it to compare
 * the scratch listing and the neighbour's snapshot.
 */
#include "fuzz/target_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sandbox/files.h"

namespace nestbox::fuzz {

namespace {

[[noreturn]] void Die(char const* what, std::string const& path) {
  // Reads errno, so it must be called straight after the failing call.
  std::fprintf(stderr, "fuzz target folder: %s %s: %s\n", what, path.c_str(),
               std::strerror(errno));
  std::abort();
}

std::string CurrentDirectory() {
  // A path longer than PATH_MAX makes getcwd fail, which aborts the run.
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) Die("getcwd", ".");
  return cwd;
}

}  // namespace

TargetFolder::TargetFolder()
    : scratch_(CurrentDirectory(), 0700, "scratch"),
      target_(scratch_.Join("target")),
      neighbour_(scratch_.Join("neighbour")) {
  sandbox::MakeDirs(neighbour_ + "/sub", 0700);
  sandbox::WriteFile(neighbour_ + "/kept", "must stay as it is\n", 0600);
  // The snapshot is taken after the neighbour is filled, so only later changes count.
  neighbourSnapshot_ = sandbox::SnapshotTree(neighbour_);
}

std::string const& TargetFolder::Reset() {
  if (!sandbox::RemoveTree(target_)) Die("cannot remove", target_);
  if (::mkdir(target_.c_str(), 0700) != 0) Die("mkdir", target_);
  // A name an input may use as a parent: the walk must refuse to pass it.
  if (::symlink("../neighbour", (target_ + "/link").c_str()) != 0) Die("symlink", target_);
  return target_;
}

void TargetFolder::CheckNothingElseChanged() const {
  std::vector<std::string> const expected{"neighbour", "target"};
  // The listing must match exactly: an extra entry, or a missing target or neighbour, aborts.
  if (sandbox::ListDir(scratch_.Path()) != expected) {
    std::fprintf(stderr, "fuzz target folder: entries appeared beside the target in %s\n",
                 scratch_.Path().c_str());
    std::abort();
  }
  std::string const now = sandbox::SnapshotTree(neighbour_);
  if (now != neighbourSnapshot_) {
    std::fprintf(stderr, "fuzz target folder: %s changed:\n%s", neighbour_.c_str(), now.c_str());
    std::abort();
  }
}

void WriteInputFile(std::string const& path, std::uint8_t const* data, std::size_t size) {
  FILE* const file = std::fopen(path.c_str(), "wb");
  // The close is checked too, since a buffered write error may show only there.
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    Die("cannot write", path);
  }
}

}  // namespace nestbox::fuzz
