// The last resort of placement: a working directory of this run's own.
//
// Another user can take every shared name of ours in /var/tmp and /tmp
// (plant the lock file, or directories under every attempt name), and an
// arbitrary container uid has neither a home nor a runtime directory. A
// directory made by mkdtemp under a name nobody can predict cannot be taken
// in advance; since no other run can find it, it needs no lock file and is
// never shared, and its run erases it at the end.

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "support/paths.h"
#include "support/syslogger.h"
#include "support/system_error.h"
#include "support/trace.h"
#include "workdir/extracted_app.h"
#include "workdir/private_dir.h"

std::string ExtractedApp::CreatePrivateDirTemplate(
    std::string const& launcherName, std::string const& userName) {
  // Not an attempt name, so that no sweep, ours or another user's, takes it.
  return launcherName + ".run_" + userName + ".XXXXXX";
}

std::string ExtractedApp::PrivateDirMarker(std::string const& parent) const {
  return MergePath(parent, CreatePrivateDirTemplate(execName, userName));
}

bool ExtractedApp::PlacePrivately() {
  for (char const* const candidate : {"/var/tmp", "/tmp"}) {
    std::string path = PrivateDirMarker(candidate);
    // Not where this run's files were refused execution, or found no room,
    // nor tried already.
    if (!skipDirs.insert(path).second) continue;
    if (std::string const unsafe = WhyUnsafeParent(candidate); !unsafe.empty()) {
      Trace("Passing over " + std::string(candidate) +
            " for a private directory: " + unsafe);
      continue;
    }
    if (::mkdtemp(path.data()) == nullptr) {
      Trace("Passing over " + std::string(candidate) +
            " for a private directory: " + std::strerror(errno));
      continue;
    }
    parentDir = candidate;
    dirPath = path;
    privateRun = true;
    try {
      OpenWorkingDirectory(true);
      if (::flock(dirFd.get(), LOCK_EX) != 0) {
        ThrowSystemError("Failed to acquire lock on working directory");
      }
      Log("Extracting contents to " + dirPath);
      FillEmptyDirectory();
      if (::flock(dirFd.get(), LOCK_SH) != 0) {
        ThrowSystemError("Failed to downgrade lock on working directory");
      }
      return true;
    } catch (std::exception const& error) {
      Trace("Private directory " + dirPath + " failed: " + error.what());
      // Emptied already when the extraction failed; rmdir removes nothing
      // else.
      dirFd.reset();
      ::rmdir(dirPath.c_str());
      privateRun = false;
      parentDir.clear();
    }
  }
  return false;
}
