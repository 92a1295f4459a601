// A packed tree run through the real launcher: what it extracts is the
// tree that was packed, name for name and byte for byte, with the owner's
// bits of each mode; and an entry executable in a subdirectory runs. Every
// run happens inside a sandbox, so the launcher touches nothing of the host.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "pack_test_support.h"
#include "sandbox/sandbox.h"

namespace packtest {
namespace {

constexpr char INSTALLED[] = "/tmp/apps/Packed";
constexpr char WORK_DIR[] = "/tmp/apps/Packed.data";  // the launcher runs as root
// The tool, inside the sandbox: the build tree may lie where the sandbox
// hides it (under the host's /tmp).
constexpr char TOOL[] = "/tmp/apps/nestbox-pack";

struct Extracted {
  bool isDirectory;
  mode_t permissions;
  std::string content;
  friend bool operator==(Extracted const&, Extracted const&) = default;
};

void PrintTo(Extracted const& entry, std::ostream* out) {
  *out << (entry.isDirectory ? "dir " : "file ") << std::oct << entry.permissions << std::dec
       << " \"" << entry.content << "\"";
}

using Tree = std::map<std::string, Extracted>;

Tree TreeAt(std::string const& top, std::string const& relative = "") {
  Tree tree;
  std::string const dir = relative.empty() ? top : top + "/" + relative;
  for (std::string const& name : ListDir(dir)) {
    std::string const path = relative.empty() ? name : relative + "/" + name;
    struct stat status {};
    EXPECT_EQ(::lstat((top + "/" + path).c_str(), &status), 0) << path;
    if (S_ISDIR(status.st_mode)) {
      tree[path] = {true, static_cast<mode_t>(status.st_mode & 07777), ""};
      tree.merge(TreeAt(top, path));
    } else if (S_ISLNK(status.st_mode)) {
      char target[4096];
      ssize_t const length = ::readlink((top + "/" + path).c_str(), target, sizeof target);
      EXPECT_GE(length, 0) << path;
      tree[path] = {false, 0, "-> " + std::string(target, static_cast<std::size_t>(std::max<ssize_t>(length, 0)))};
    } else {
      EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
      tree[path] = {false, static_cast<mode_t>(status.st_mode & 07777), ReadFile(top + "/" + path)};
    }
  }
  return tree;
}

// A file's build-id as binutils reads it, in hexadecimal, with a line end.
std::string BuildIdLine(std::string const& path) {
  RunResult const notes = RunProgram({"readelf", "-n", path});
  auto const at = notes.out.find("Build ID: ");
  if (notes.status != 0 || at == std::string::npos) return "no build-id: " + notes.err;
  auto const begin = at + 10;
  return notes.out.substr(begin, notes.out.find('\n', begin) - begin) + "\n";
}

class PackRoundTrip : public ::testing::Test {
 protected:
  // Packs a tree from the scratch directory and enters a sandbox with the
  // deliverable installed; skips where no sandbox can be made.
  void PackAndEnter(std::string const& app, std::string const& entry) {
    RunResult const pack = RunPack({"--entry", entry, "--output", scratch_ / "packed", app});
    ASSERT_EQ(pack.status, 0) << pack.err;
    packed_ = ReadFile(scratch_ / "packed");
    nestbox::sandbox::SandboxOptions options;
    options.install.push_back({scratch_ / "packed", INSTALLED, 0755});
    options.install.push_back({NESTBOX_PACK_EXE, TOOL, 0755});
    std::string reason;
    sandbox_ = nestbox::sandbox::Sandbox::Enter(options, &reason);
    if (!sandbox_) GTEST_SKIP() << reason;
  }

  nestbox::sandbox::Outcome RunInstalled(std::vector<std::string> const& arguments,
                                         std::vector<std::string> const& environment,
                                         std::string* out) {
    nestbox::sandbox::SpawnOptions options;
    options.argv = {INSTALLED};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    nestbox::sandbox::Process process = nestbox::sandbox::Process::Spawn(options);
    nestbox::sandbox::Outcome const outcome = process.Wait();
    *out = process.Stdout();
    return outcome;
  }

  ScratchDir const scratch_;
  std::string packed_;  // the deliverable's bytes as packed
  std::unique_ptr<nestbox::sandbox::Sandbox> sandbox_;
};

TEST_F(PackRoundTrip, ExtractsThePackedTreeWithTheOwnersBits) {
  std::string const app = scratch_ / "app";
  MakeVariedTree(app);
  PackAndEnter(app, "bin/Tool");
  if (!sandbox_) return;

  std::string out;
  EXPECT_EQ(RunInstalled({}, {"NESTBOX_UNTAR=1"}, &out), nestbox::sandbox::Outcome::Exited(0));
  Tree const expected = {
      {"\x01" "ctl", {false, 0600, "one"}},
      {"a b", {false, 0600, "blank"}},
      {"back\\slash", {false, 0600, std::string(70000, '\xa5')}},
      {"bin", {true, 0700, ""}},
      {"bin/Tool", {false, 0500, "#!/bin/sh\n"}},
      {"caf\xc3\xa9", {false, 0700, "setuid"}},
      {"lib", {true, 0700, ""}},
      {"lib/empty", {false, 0600, ""}},
      {"lib/link", {false, 0, "-> ../a b"}},
      {"lib/sub", {true, 0700, ""}},
      {"lib/sub/deep", {false, 0600, "deep data"}},
      // The launcher's record of the build: the deliverable's build-id.
      {".nestbox-build-id", {false, 0600, BuildIdLine(INSTALLED)}},
  };
  EXPECT_EQ(TreeAt(WORK_DIR), expected);
}

TEST_F(PackRoundTrip, RunsAnEntryExecutableInASubdirectory) {
  std::string const app = scratch_ / "app";
  MakeDir(app, 0755);
  MakeDir(app + "/bin", 0755);
  WriteFile(app + "/bin/entry", "#!/bin/sh\necho \"ran $0 with $#: $*\"\nexit 7\n", 0755);
  PackAndEnter(app, "bin/entry");
  if (!sandbox_) return;

  std::string out;
  EXPECT_EQ(RunInstalled({"one", "two"}, {}, &out), nestbox::sandbox::Outcome::Exited(7));
  EXPECT_EQ(out, std::string("ran ") + WORK_DIR + "/bin/entry with 2: one two\n");
}

// The launcher never writes to its own file: after a fresh run, a run that
// kept its directory and a reuse of it, the deliverable still verifies.
TEST_F(PackRoundTrip, StillVerifiesAfterItHasRun) {
  std::string const app = scratch_ / "app";
  MakeVariedTree(app);
  PackAndEnter(app, "bin/Tool");
  if (!sandbox_) return;

  std::string out;
  EXPECT_EQ(RunInstalled({}, {}, &out), nestbox::sandbox::Outcome::Exited(0));
  EXPECT_EQ(RunInstalled({}, {"NESTBOX_UNTAR=1"}, &out), nestbox::sandbox::Outcome::Exited(0));
  EXPECT_EQ(RunInstalled({}, {}, &out), nestbox::sandbox::Outcome::Exited(0));
  nestbox::sandbox::SpawnOptions options;
  options.argv = {TOOL, "--verify", INSTALLED};
  nestbox::sandbox::Process verify = nestbox::sandbox::Process::Spawn(options);
  EXPECT_EQ(verify.Wait(), nestbox::sandbox::Outcome::Exited(0)) << verify.Stderr();
  EXPECT_EQ(verify.Stdout().rfind(std::string(INSTALLED) + ": intact (build-id ", 0), 0u)
      << verify.Stdout();
  EXPECT_TRUE(ReadFile(INSTALLED) == packed_);
}

}  // namespace
}  // namespace packtest
