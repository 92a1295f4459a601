/*
 * Builds a scratch directory under the current working directory, holding a target folder that
 * each fuzz input may write into and a neighbour folder that none may touch, and checks afterwards
 * that only the target changed. The constructor fills the neighbour and records its snapshot once.
 * ResetTarget empties the target and plants a link to the neighbour before each input.
 * CheckNothingElseChanged compares the root's names and a fresh snapshot against that record.
 * Snapshots and removals use lstat, so no link is ever followed.
 */
#include "fuzz/scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace nestbox::fuzz {

namespace {

[[noreturn]] void Die(char const* what, std::string const& path) {
  std::fprintf(stderr, "fuzz scratch: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::abort();
}

// Returns an empty list when the directory cannot be opened. Sorting gives snapshots, and the
// comparison in CheckNothingElseChanged, an order that does not depend on readdir's.
std::vector<std::string> Names(std::string const& path) {
  std::vector<std::string> names;
  DIR* const dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent const* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void SnapshotInto(std::string const& path, std::string const& shown, std::ostringstream& out) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return;
  // An entry that lstat cannot see is left out. The mode is printed in octal with its type bits,
  // so a file replaced by a link changes the line.
  out << shown << ' ' << std::oct << status.st_mode << std::dec << ' ' << status.st_size << '\n';
  if (S_ISDIR(status.st_mode)) {
    for (auto const& name : Names(path)) SnapshotInto(path + "/" + name, shown + "/" + name, out);
  }
}

void WriteFile(std::string const& path, char const* text) {
  FILE* const file = std::fopen(path.c_str(), "w");
  if (file == nullptr) Die("create", path);
  std::fputs(text, file);
  if (std::fclose(file) != 0) Die("write", path);
}

}  // namespace

std::string Snapshot(std::string const& path) {
  std::ostringstream out;
  SnapshotInto(path, ".", out);
  return out.str();
}

void RemoveTree(std::string const& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    ::chmod(path.c_str(), 0700);
    for (auto const& name : Names(path)) RemoveTree(path + "/" + name);
    if (::rmdir(path.c_str()) != 0) Die("rmdir", path);
  } else if (::unlink(path.c_str()) != 0) {
    Die("unlink", path);
  }
}

ScratchDir::ScratchDir() {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) Die("getcwd", ".");
  std::string pattern = std::string(cwd) + "/scratch.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp", pattern);
  root_ = pattern;
  target_ = root_ + "/target";
  neighbour_ = root_ + "/neighbour";
  if (::mkdir(neighbour_.c_str(), 0700) != 0) Die("mkdir", neighbour_);
  WriteFile(neighbour_ + "/kept", "must stay as it is\n");
  if (::mkdir((neighbour_ + "/sub").c_str(), 0700) != 0) Die("mkdir", neighbour_ + "/sub");
  neighbourSnapshot_ = Snapshot(root_ + "/neighbour");
}

ScratchDir::~ScratchDir() { RemoveTree(root_); }

std::string const& ScratchDir::ResetTarget() {
  RemoveTree(target_);
  if (::mkdir(target_.c_str(), 0700) != 0) Die("mkdir", target_);
  // A name an input may use as a parent: the walk must refuse to pass it.
  if (::symlink("../neighbour", (target_ + "/link").c_str()) != 0) Die("symlink", target_);
  return target_;
}

void ScratchDir::CheckNothingElseChanged() const {
  // Names returns sorted names, so this list must stay in sorted order: "neighbour" before
  // "target".
  std::vector<std::string> const expected{"neighbour", "target"};
  if (Names(root_) != expected) {
    std::fprintf(stderr, "fuzz scratch: entries appeared beside the target in %s\n",
                 root_.c_str());
    std::abort();
  }
  if (Snapshot(neighbour_) != neighbourSnapshot_) {
    std::fprintf(stderr, "fuzz scratch: %s changed:\n%s", neighbour_.c_str(),
                 Snapshot(neighbour_).c_str());
    std::abort();
  }
}

}  // namespace nestbox::fuzz
