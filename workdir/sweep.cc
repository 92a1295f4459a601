#include "workdir/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "support/paths.h"
#include "support/syslogger.h"
#include "support/unique_fd.h"
#include "workdir/background_erasure.h"
#include "workdir/extracted_app.h"
#include "workdir/private_dir.h"

namespace {

// EraseIfUnheld for the entry called name in the directory open at parentFd,
// whose path is parentDir (empty when name is a whole path, with AT_FDCWD).
bool EraseIfUnheldAt(int parentFd, std::string const& parentDir,
                     std::string const& name) {
  UniqueFd directory(OpenPrivateDirectoryAt(parentFd, name));
  if (!directory) return false;
  // Held exclusively until the directory is gone, so that no run can take it
  // up meanwhile, whatever lock file it waits on.
  if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) return false;
  Log("Erasing contents at " +
      (parentDir.empty() ? name : MergePath(parentDir, name)));
  ExtractedApp::EraseDirContents(directory.get());
  RemoveEmptiedDirectoryAt(parentFd, name, directory.get());
  return true;
}

}  // namespace

bool EraseIfUnheld(std::string const& path) {
  return EraseIfUnheldAt(AT_FDCWD, "", path);
}

namespace {

// The attempt names that stand in the directory open at parentFd, in
// attempt order: one reading of the directory, however many names there
// could be. A parent we may search but not read (0711) is asked for every
// name instead.
std::vector<std::string> LeftoverNames(int parentFd, std::string const& launcherName,
                                       std::string const& userName) {
  std::map<std::string, int> attempts;
  for (int attempt = 0; attempt <= ExtractedApp::LAST_ATTEMPT; ++attempt) {
    attempts.emplace(ExtractedApp::CreateWorkingDirName(launcherName, userName, attempt),
                     attempt);
  }
  std::vector<std::pair<int, std::string>> found;
  UniqueFd readable(::openat(parentFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* const rawStream = readable ? ::fdopendir(readable.get()) : nullptr;
  if (rawStream == nullptr) {
    std::vector<std::string> everyName(attempts.size());
    for (auto const& [name, attempt] : attempts) everyName[attempt] = name;
    for (int number = 0; number < MOVED_NAMES; ++number) {
      everyName.push_back(CreateMovedDirName(launcherName, userName, number));
    }
    return everyName;
  }
  readable.release();  // the stream owns it now
  DirStream stream(rawStream);
  while (dirent const* const entry = ::readdir(stream.get())) {
    auto const attempt = attempts.find(entry->d_name);
    if (attempt != attempts.end()) {
      found.emplace_back(attempt->second, attempt->first);
    } else if (IsMovedDirName(entry->d_name, launcherName, userName)) {
      // Moved aside by a run whose erasing process died; after the names.
      found.emplace_back(ExtractedApp::LAST_ATTEMPT + 1, entry->d_name);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [attempt, name] : found) names.push_back(std::move(name));
  return names;
}

}  // namespace

void SweepLeftoverWorkingDirs(std::string const& parentDir,
                              std::string const& launcherName,
                              std::string const& userName) {
  // Every step on a leftover goes through the parent held open, so the
  // sweep stays in that one directory, and reaches a leftover whose whole
  // path would be too long to name.
  UniqueFd parent(
      ::open(parentDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A parent we cannot open holds nothing we could reach by its path either.
  if (!parent) return;
  SweepLeftoverWorkingDirsAt(parent.get(), parentDir, launcherName, userName);
}

void SweepLeftoverWorkingDirsAt(int parentFd, std::string const& parentDir,
                                std::string const& launcherName,
                                std::string const& userName) {
  for (std::string const& name : LeftoverNames(parentFd, launcherName, userName)) {
    try {
      EraseIfUnheldAt(parentFd, parentDir, name);
    } catch (std::exception const& error) {
      g_logger.LogError(error);
    }
  }
}
