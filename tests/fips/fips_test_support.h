#pragma once

// Helpers of the FIPS preparation tests. Nothing here uses GoogleTest, so
// that forked children can use it without printing test output.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/child.h"
#include "sandbox/flock_watch.h"
#include "sandbox/scratch_dir.h"

namespace nestbox::fips_test {

// Environment variables that steer the OpenSSL stand-in (openssl_stand_in.c).
inline constexpr char STAND_IN_RECORD[] = "OPENSSL_STAND_IN_RECORD";
inline constexpr char STAND_IN_READY[] = "OPENSSL_STAND_IN_READY";
inline constexpr char STAND_IN_WAIT[] = "OPENSSL_STAND_IN_WAIT";
inline constexpr char STAND_IN_DIE[] = "OPENSSL_STAND_IN_DIE";
inline constexpr char STAND_IN_EXIT[] = "OPENSSL_STAND_IN_EXIT";

// The section that the stand-in answers for a module with these bytes.
std::string StandInSection(std::string_view moduleBytes);

// What the stand-in recorded of each of its calls: the lines between "call"
// and "end". Empty when the record file does not exist.
std::vector<std::vector<std::string>> StandInCalls(std::string const& recordPath);

// The record of one call with exactly the launcher's arguments for the tool,
// standard output on the configuration file, LD_LIBRARY_PATH as given (none:
// unset), no launcher variables, and the given descriptor targets inherited.
std::vector<std::string> ExpectedStandInCall(std::string const& workDir,
                                             std::optional<std::string> const& libraryPath,
                                             std::vector<std::string> const& inherited);

// A private directory under the build tree (or under parent), named
// t.XXXXXX, mode 0755 (so that other users can reach into it), removed with
// everything in it at destruction. Inside a sandbox, pass a parent on one of
// its fresh mounts: the build tree may lie under a host folder that the
// sandbox hides.
class ScratchDir : public sandbox::ScratchDir {
 public:
  ScratchDir() : ScratchDir(NESTBOX_FIPS_TMP) {}
  explicit ScratchDir(std::string const& parent) : sandbox::ScratchDir(parent, 0755) {}
};

// Every entry beneath root (links not followed) with its type, mode, owner,
// inode, size, and a file's bytes or a link's target: equal snapshots mean
// that nothing was changed, replaced, added or removed.
std::string Snapshot(std::string const& root);

std::string ReadHostFile(std::string const& path);
// Creates or truncates; the mode is set exactly, whatever the umask.
void WriteHostFile(std::string const& path, std::string_view data, mode_t mode = 0600);
void CopyHostFile(std::string const& from, std::string const& to, mode_t mode);

// Children and flocks: see sandbox/child.h and sandbox/flock_watch.h.
using sandbox::ChildResult;
using sandbox::FlockHolders;
using sandbox::RunInChild;
using sandbox::StartChild;
using sandbox::WaitForBlockedFlock;
using sandbox::WaitForChild;

// Waits until path exists; false at the hang guard.
bool WaitForFile(std::string const& path);

// Drops every identity of this process to the uid and the same gid, with
// no supplementary groups.
bool BecomeUser(uid_t uid);

}  // namespace nestbox::fips_test
