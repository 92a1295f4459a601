#pragma once

// Fixture of the cases on build identity: the probe application packed as
// two builds whose files have the same sizes and other bytes (its library
// reports "version 1.2.3" or "version 1.2.4"), a byte-identical second pack
// of the first, and the probe linked without a build-id note; any of them
// installed at the launcher's path as a package manager replaces a file.

#include <map>
#include <string>

#include "launcher_test.h"
#include "support/unique_fd.h"

namespace nestbox::e2e {

inline constexpr char RECORD[] = ".nestbox-build-id";
inline constexpr char LIBRARY[] = "libprobe_marker.so";

// Throws with errno and the text unless ok.
void Check(bool ok, std::string const& what);
// What binutils reads as the file's build-id, as the record writes it; ""
// when the file has none.
std::string ReadelfRecord(std::string const& path);
// Rewrites the first occurrence of `from` in the file in place (same size).
void ReplaceInFile(std::string const& path, std::string const& from, std::string const& to);
// Rewrites a file in place, keeping its owner and mode.
void RewriteFile(std::string const& path, std::string const& content);

enum class Build { V1, V1_REPACK, V2, NO_IDENTITY };

class BuildsFixture : public LauncherTest {
 protected:
  void SetUp() override;

  // The new file under a temporary name, then renamed over the old one,
  // which a running launcher may still be.
  void Install(Build build);
  // A run whose probe waits, once it has reported, until `go` exists.
  Process StartWaiting(std::string const& go);
  static std::string Marker(Process const& run);
  static std::string EntryRun(Process const& run);
  // Made by the test as the application would make it: owned by the user.
  void GiveToUser(std::string const& path) const;

  std::map<Build, UniqueFd> builds_;
  std::string v1Library_;
  std::string v2Library_;
  std::string v2Record_;
  bool sameBytesRepacked_ = false;
};

}  // namespace nestbox::e2e
