#include "workdir/extracted_app.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/paths.h"
#include "support/syslogger.h"
#include "support/system_error.h"
#include "support/trace.h"
#include "support/unique_fd.h"
#include "workdir/lock_file.h"
#include "workdir/private_dir.h"

namespace {

// Whether a probe can use the candidate's lock file: it opens (creating it if
// need be) and either locks or is locked by another run right now. Returns
// the probe's descriptor, unlocked, for the first attempt to lock; empty
// when the file cannot be used.
UniqueFd ProbeLockFile(std::string const& lockPath) {
  UniqueFd probe(LockFile::OpenLockPath(lockPath));
  if (!probe) return {};
  if (::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(probe.get(), LOCK_UN);
    return probe;
  }
  if (errno == EWOULDBLOCK) return probe;
  return {};
}

// What getpwuid leaves in errno when the uid simply has no entry (its
// manual page lists these besides 0).
bool IsNoSuchEntry(int errorNumber) {
  return errorNumber == 0 || errorNumber == ENOENT || errorNumber == ESRCH ||
         errorNumber == EBADF || errorNumber == EPERM;
}

}  // namespace

ExtractedApp::ExtractedApp(bool keepContents, std::set<std::string> skipDirs)
    : execPath(LauncherPath()),
      execName(GetExecName()),
      skipDirs(std::move(skipDirs)),
      keepContents(keepContents) {
  InitDir();
}

std::set<std::string> ExtractedApp::GetSkipDirs() const {
  std::set<std::string> next = skipDirs;
  if (!parentDir.empty()) next.insert(PrivateDirMarker(parentDir));
  return next;
}

std::string ExtractedApp::GetExecName() const { return GetName(execPath); }

std::string ExtractedApp::GetLockFilePath() const {
  return MergePath(parentDir, CreateLockFileName(execName, userName));
}

std::deque<std::string> ExtractedApp::GetPossibleParentDirs() const {
  std::deque<std::string> candidates;
  std::string const ownDir = GetDir(execPath);
  if (!ownDir.empty()) candidates.push_back(ownDir);
  candidates.push_back("/var/tmp");
  candidates.push_back("/tmp");
  // The user's own runtime directory (systemd's /run/user/UID) cannot be
  // taken by anyone else: the last shared-nothing candidate before a
  // directory of this run's own.
  if (char const* const runtimeDir = std::getenv("XDG_RUNTIME_DIR");
      runtimeDir != nullptr && runtimeDir[0] == '/' && IsPrivateDirectoryPath(runtimeDir, true)) {
    candidates.push_back(runtimeDir);
  }
  return candidates;
}

std::string ExtractedApp::SelectParentDir() {
  std::string const lockName = CreateLockFileName(execName, userName);
  auto candidates = GetPossibleParentDirs();
  for (; !candidates.empty(); candidates.pop_front()) {
    std::string const& candidate = candidates.front();
    if (!skipDirs.insert(candidate).second) {
      Trace("Passing over " + candidate + ": tried already");
      continue;
    }
    std::string const unsafe = WhyUnsafeParent(candidate);
    if (!unsafe.empty()) {
      Trace("Passing over " + candidate + ": " + unsafe);
      continue;
    }
    lockProbe = ProbeLockFile(MergePath(candidate, lockName));
    if (lockProbe) return candidate;
    Trace("Passing over " + candidate + ": cannot use lock file: " +
          std::strerror(errno));
  }
  throw std::runtime_error("Unable to select working directory");
}

std::string ExtractedApp::GetUserName() {
  uid_t const uid = ::geteuid();
  errno = 0;  // a missing entry need not set it
  passwd const* const entry = ::getpwuid(uid);
  if (entry == nullptr) {
    int const savedErrno = errno;
    // A uid without an entry is an answer (containers run with arbitrary
    // ones); a lookup that could not be made is not.
    if (!IsNoSuchEntry(savedErrno)) {
      std::string const message = "Unable to call getpwuid for uid [" +
                                  std::to_string(::getuid()) + "]";
      ThrowSystemError(savedErrno, message.c_str());
    }
    return std::to_string(uid);
  }
  if (entry->pw_name == nullptr) {
    int const savedErrno = errno;
    std::string const message =
        "Error empty user name for uid [" + std::to_string(::getuid()) + "]";
    ThrowSystemError(savedErrno, message.c_str());
  }
  // The name becomes part of a path on the library path of the application.
  if (HoldsLoaderSpecialCharacters(entry->pw_name)) return std::to_string(uid);
  return entry->pw_name;
}

std::string ExtractedApp::CreateWorkingDirName(std::string const& launcherName,
                                               std::string const& userName,
                                               int attempt) {
  std::string name = launcherName + ".data";
  if (userName != "root") {
    name += '_';
    name += userName;
  }
  if (attempt != 0) {
    name += '_';
    name += std::to_string(attempt);
  }
  return name;
}

std::string ExtractedApp::CreateLockFileName(std::string const& launcherName,
                                             std::string const& userName) {
  std::string name = launcherName + ".lock";
  if (userName != "root") {
    name += '_';
    name += userName;
  }
  return name;
}
