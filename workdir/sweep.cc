#include "workdir/sweep.h"

#include <sys/file.h>

#include <cerrno>
#include <exception>

#include "support/paths.h"
#include "support/syslogger.h"
#include "support/unique_fd.h"
#include "workdir/extracted_app.h"
#include "workdir/private_dir.h"

bool EraseIfUnheld(std::string const& path) {
  UniqueFd directory(OpenPrivateDirectory(path));
  if (!directory) return false;
  // Held exclusively until the directory is gone, so that no run can take it
  // up meanwhile, whatever lock file it waits on.
  if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) return false;
  Log("Erasing contents at " + path);
  ExtractedApp::EraseDirContents(directory.get());
  RemoveEmptiedDirectory(path, directory.get());
  return true;
}

void SweepLeftoverWorkingDirs(std::string const& parentDir,
                              std::string const& launcherName,
                              std::string const& userName) {
  for (int attempt = 0; attempt <= ExtractedApp::LAST_ATTEMPT; ++attempt) {
    std::string const path = MergePath(
        parentDir,
        ExtractedApp::CreateWorkingDirName(launcherName, userName, attempt));
    try {
      EraseIfUnheld(path);
    } catch (std::exception const& error) {
      g_logger.LogError(error);
    }
  }
}
