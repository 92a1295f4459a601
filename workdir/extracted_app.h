#pragma once

#include <deque>
#include <set>
#include <string>

#include "support/unique_fd.h"

class ContentsReader;

// The working directory of one pass of the launcher. Construction chooses a
// parent directory, creates the per-user working directory there or reuses
// the one that another run of the same launcher and user has filled, and
// returns with it complete and held under a shared flock. Release (Cleanup,
// and the destructor) erases it when no other run still holds it.
class ExtractedApp {
 public:
  // Working directory names carry attempt numbers 0 to this one.
  static constexpr int LAST_ATTEMPT = 100;

  ExtractedApp(bool keepContents, std::set<std::string> skipDirs);
  ~ExtractedApp();
  ExtractedApp(ExtractedApp const&) = delete;
  ExtractedApp& operator=(ExtractedApp const&) = delete;

  std::string const& GetDirPath() const { return dirPath; }
  // The skip set for the next pass, which must not come back to this pass's
  // parent directory, not even for a directory of its own there.
  std::set<std::string> GetSkipDirs() const;

  // A description of the working directory of its own, not close-on-exec
  // and holding its own shared lock, for the entry executable to inherit.
  // Whatever the application leaves running with it keeps the directory
  // from being erased: the launcher's release only gives up the launcher's
  // own lock. Raises "Failed to open working directory.".
  UniqueFd OpenHoldForChild() const;

  // Gives up the working directory; erases it when this run is its last
  // user and the keep flag is clear. Safe to call again after it completed.
  void Cleanup();

  // Writes the embedded contents into the directory open at dirFd, or with
  // verifyOnly checks that an existing one still matches them. Every path is
  // resolved beneath dirFd without following symbolic links.
  static void ExtractContents(int dirFd, bool verifyOnly);
  // The same walk over any stream (the embedded one, or a test's), without
  // the build record: it neither writes nor checks .nestbox-build-id.
  static void ExtractContents(ContentsReader reader, int dirFd,
                              bool verifyOnly);

  // Remove everything inside the directory open at dirFd, wherever its path
  // now leads, never following a symbolic link and never leaving the
  // directory's file system: the walk looks at entries through the directory
  // alone, never by path. The first raises at the first failure; the second
  // logs it instead.
  static void EraseDirContents(int dirFd);
  static void EraseDirContentsSafe(int dirFd);

  static std::string GetUserName();
  static std::string CreateWorkingDirName(std::string const& launcherName,
                                          std::string const& userName,
                                          int attempt);
  // The parent directory's lock file name for a launcher and user: each
  // user has its own, so that runs of different users never wait on or
  // fail on each other's.
  static std::string CreateLockFileName(std::string const& launcherName,
                                        std::string const& userName);
  // The mkdtemp template of a directory of one run's own.
  static std::string CreatePrivateDirTemplate(std::string const& launcherName,
                                              std::string const& userName);

 private:
  std::string GetExecName() const;
  std::deque<std::string> GetPossibleParentDirs() const;
  std::string SelectParentDir();
  void InitDir();
  // Runs the attempts in parentDir; raises the last attempt's error, or at
  // once an error that no other name in the parent can mend. everyNameTaken
  // tells which of the two it was.
  void PlaceInParent(bool& everyNameTaken);
  // One attempt; nameTaken tells, when it raises, whether the failure is
  // about this name alone (taken by another user or build, something
  // planted there), so that the next name may do.
  void TryAttempt(int attempt, bool& nameTaken);
  // The last resort when no shared parent can be used: a directory made
  // for this run alone under an unpredictable name, in /var/tmp or /tmp.
  // No lock file: no other run can find it. Returns whether it is placed.
  bool PlacePrivately();
  // What stands in the skip set for "no directory of a run's own in parent".
  std::string PrivateDirMarker(std::string const& parent) const;
  // Opens the directory at dirPath into dirFd, checking that it is ours.
  void OpenWorkingDirectory(bool fresh);
  // Extracts into the empty directory at dirFd, which is held exclusively;
  // on failure erases what was written and removes the directory.
  void FillEmptyDirectory();
  // The user's lock file in the parent directory, which serialises every
  // placement and release of that user's working directories there.
  std::string GetLockFilePath() const;
  // rmdir of the emptied working directory, only while its path still names
  // the directory open at dirFd.
  void RemoveWorkingDirectory() const;
  // Renames the working directory, while dirPath still names the one at
  // dirFd, to a name that no attempt uses (background_erasure.h) in the
  // parent directory open at parentFd. Returns whether it moved.
  bool MoveAside(int parentFd, std::string& movedName) const;
  // Erases the directory at dirFd and removes it: by dirPath when parentFd
  // is negative, else by name in the directory open at parentFd. Raises
  // the erasure's or the removal's failure, the lock on dirFd given up.
  void EraseHeldDirectory(int parentFd, std::string const& name);
  // The same for a directory this attempt has just made, logging a failure.
  void RemoveEmptiedDirectorySafe() const;

  std::string execPath;
  std::string execName;
  std::string userName;
  std::string parentDir;
  std::string dirPath;
  std::set<std::string> skipDirs;
  UniqueFd dirFd;
  bool keepContents;
  // Placed by PlacePrivately: no lock file, no other run, no sweep.
  bool privateRun = false;
  // The chosen parent's lock file as SelectParentDir opened it, for the
  // first attempt to lock rather than open again.
  UniqueFd lockProbe;
};
