// nestbox-pack --extract: what it writes is what the launcher itself writes
// into a fresh working directory (names, types, modes, bytes), a walk that
// fails midway takes back what it wrote, and a target that is not empty or
// cannot be made is refused with one line and nothing written. Deliverables
// run only inside a sandbox.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit_test_support.h"
#include "sandbox/sandbox.h"

namespace kittest {
namespace {

using namespace nestbox::sandbox;
using packtest::MakeDir;
using packtest::MakeVariedTree;
using packtest::RunPack;
using packtest::WriteFile;

// Each path here lies inside the sandbox, where SetUp installs the packed tree and the tool.
constexpr char DELIVERABLE[] = "/tmp/apps/Packed";
// The launcher's working directory for DELIVERABLE: the deliverable's path with ".data" added, the
// same pattern as DAMAGED_WORK_DIR in the compression tests.
constexpr char WORK_DIR[] = "/tmp/apps/Packed.data";  // the sandbox runs as root
constexpr char TOOL[] = "/tmp/apps/nestbox-pack";
// Larger than the 256 KiB (262,144 bytes) filesystem that TakesBackWhatAFailedWalkWrote mounts, so
// zz-big alone cannot fit there and its write must fail.
constexpr std::size_t BIG_FILE_SIZE = 300'000;

// The varied tree, with a file large enough to take several writes.
void MakeVariedTreeWithABigFile(std::string const& app) {
  MakeVariedTree(app);
  // Written 0444 and expected back as 0400 in ExpectedTree: only the owner's bits come through.
  WriteFile(app + "/zz-big", std::string(BIG_FILE_SIZE, 'z'), 0444);
}

// Keyed by path relative to the top, with type ('f', 'd', 'l'), permissions and content. The names
// hold a control byte, a space, a backslash and non-ASCII bytes, so any quoting or escaping of
// names shows up as a difference.
Tree ExpectedTree() {
  return {
      {"\x01" "ctl", {'f', 0600, "one"}},
      {"a b", {'f', 0600, "blank"}},
      {"back\\slash", {'f', 0600, std::string(70000, '\xa5')}},
      {"bin", {'d', 0700, ""}},
      {"bin/Tool", {'f', 0500, "#!/bin/sh\n"}},
      {"caf\xc3\xa9", {'f', 0700, "setuid"}},
      {"lib", {'d', 0700, ""}},
      {"lib/empty", {'f', 0600, ""}},
      {"lib/link", {'l', 0777, "../a b"}},  // a link inside the tree stays a link
      {"lib/sub", {'d', 0700, ""}},
      {"lib/sub/deep", {'f', 0600, "deep data"}},
      {"zz-big", {'f', 0400, std::string(BIG_FILE_SIZE, 'z')}},
  };
}

// Packs on the host, then enters a sandbox holding the deliverable and the tool. Each test then
// runs them only through Start, inside that sandbox.
class PackExtractInSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeVariedTreeWithABigFile(scratch_ / "app");
    // Packing happens before Sandbox::Enter, while scratch_ is still reachable.
    packtest::RunResult const pack =
        RunPack({"--entry", "bin/Tool", "--output", scratch_ / "packed", scratch_ / "app"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    SandboxOptions options;
    options.install.push_back({scratch_ / "packed", DELIVERABLE, 0755});
    options.install.push_back({NESTBOX_PACK_EXE, TOOL, 0755});
    std::string reason;
    sandbox_ = Sandbox::Enter(options, &reason);
    // Skipping from SetUp also skips the test body, so no test here runs a deliverable outside a
    // sandbox.
    if (!sandbox_) GTEST_SKIP() << reason;
  }

  // The given variables are appended to whatever SpawnOptions starts with, not put in its place.
  static Process Start(std::vector<std::string> argv, std::vector<std::string> environment = {}) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    return Process::Spawn(options);
  }

  ScratchDir const scratch_;
  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(PackExtractInSandbox, WritesWhatTheLauncherWrites) {
  // The entry bin/Tool is a bare "#!/bin/sh" script, so a run that extracts and starts it exits 0
  // and leaves WORK_DIR filled.
  Process launcher = Start({DELIVERABLE}, {"NESTBOX_UNTAR=1"});
  ASSERT_EQ(launcher.Wait(), Outcome::Exited(0));
  Tree byLauncher = TreeAt(WORK_DIR);
  // The launcher's own record of the build, which --extract never writes.
  auto const record = byLauncher.extract(".nestbox-build-id");
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.mapped().permissions, 0600u);
  EXPECT_EQ(record.mapped().content.size(), 41u);
  EXPECT_EQ(byLauncher, ExpectedTree());
  // Its mode is the one an absent --extract target must be created with.
  std::optional<FileInfo> const workDir = Inspect(WORK_DIR);
  ASSERT_TRUE(workDir);

  struct Target {
    char const* label;
    std::string path;
    std::optional<mode_t> existingMode;  // made empty beforehand
    mode_t expectedMode;
  };
  std::vector<Target> const targets = {
      {"absent: created like a working directory", "/tmp/extracted", std::nullopt,
       workDir->permissions},
      {"empty: keeps its mode", "/tmp/empty", 0751, 0751},
  };
  // Each target is checked against byLauncher, with the build record already removed.
  for (Target const& target : targets) {
    SCOPED_TRACE(target.label);
    // An existing target is made empty with its own mode, 0751, which --extract must leave as it
    // is.
    if (target.existingMode) MakeDirs(target.path, *target.existingMode);
    Process tool = Start({TOOL, "--extract", DELIVERABLE, target.path});
    EXPECT_EQ(tool.Wait(), Outcome::Exited(0));
    EXPECT_EQ(tool.Stdout(), "");
    EXPECT_EQ(tool.Stderr(), "");
    std::optional<FileInfo> const top = Inspect(target.path);
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->IsDirectory());
    EXPECT_EQ(top->permissions, target.expectedMode);
    EXPECT_EQ(TreeAt(target.path), byLauncher);
  }
}

TEST_F(PackExtractInSandbox, TakesBackWhatAFailedWalkWrote) {
  // Too small for the last file: the walk fails at its write, after it has
  // made directories and files.
  MakeDirs("/tmp/tiny", 0755);
  // A 256 KiB filesystem takes the directories and the small files but not the 300,000-byte
  // zz-big. The walk therefore fails late, after it has written things that must be taken back.
  sandbox_->Mount("/tmp/tiny", {.mode = 0755, .sizeBytes = 256 * 1024});
  struct Case {
    char const* label;
    std::string path;
    bool existing;
  };
  // An absent target is made by the tool and so must vanish. An existing one must stay, but empty.
  for (Case const& target : {Case{"absent: removed again", "/tmp/tiny/made", false},
                             Case{"empty: emptied again", "/tmp/tiny/kept", true}}) {
    SCOPED_TRACE(target.label);
    if (target.existing) MakeDirs(target.path, 0755);
    Process tool = Start({TOOL, "--extract", DELIVERABLE, target.path});
    EXPECT_EQ(tool.Wait(), Outcome::Exited(1));
    EXPECT_EQ(tool.Stdout(), "");
    // The failure comes as one line naming the target, not the file that failed.
    EXPECT_EQ(tool.Stderr(), "nestbox-pack: " + target.path +
                                 ": Failed to write to file: No space left on device\n");
    if (target.existing) {
      EXPECT_EQ(ListDir(target.path), std::vector<std::string>{});
    } else {
      EXPECT_FALSE(Exists(target.path));
    }
  }
}

// A small deliverable in the scratch directory: "app" (the tree) and
// "packed" (the deliverable).
void MakeSmallDeliverable(ScratchDir const& scratch) {
  MakeDir(scratch / "app", 0755);
  WriteFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  WriteFile(scratch / "app/data", "some data", 0644);
  packtest::RunResult const pack =
      RunPack({"--entry", "run", "--output", scratch / "packed", scratch / "app"});
  ASSERT_EQ(pack.status, 0) << pack.err;
}

// prepare defaults to doing nothing, for targets that already exist in the small deliverable's
// tree. dir is relative, because the tool runs with the scratch directory as its working
// directory.
struct Refusal {
  char const* label;
  std::string dir;
  std::function<void(ScratchDir const&)> prepare = [](ScratchDir const&) {};
  std::string problem;
};

// What is not a deliverable is refused by --list alike, and tested with it
// (tests/pack); here, the targets that only --extract has.
TEST(PackExtract, RefusesATargetThatIsNotEmptyOrCannotBeMadeAndWritesNothing) {
  std::vector<Refusal> const refusals = {
      {.label = "target holds a file", .dir = "full",
       .prepare = [](ScratchDir const& s) {
         MakeDir(s / "full", 0700);
         WriteFile(s / "full/data", "some data", 0600);
       },
       .problem = "exists and is not empty"},
      {.label = "target holds only a dot-named directory", .dir = "hidden",
       .prepare = [](ScratchDir const& s) {
         MakeDir(s / "hidden", 0700);
         MakeDir(s / "hidden/.keep", 0700);
       },
       .problem = "exists and is not empty"},
      {.label = "target is a file", .dir = "app/data", .problem = "exists and is not a directory"},
      {.label = "target's parent is missing", .dir = "absent/out",
       .problem = "cannot create: No such file or directory"},
  };
  for (Refusal const& refusal : refusals) {
    SCOPED_TRACE(refusal.label);
    // A fresh scratch directory for each case, so that one case's prepared files cannot change the
    // next one's outcome.
    ScratchDir const scratch;
    MakeSmallDeliverable(scratch);
    refusal.prepare(scratch);
    // Taken after prepare, so equality afterwards means the refusal wrote and removed nothing.
    Tree const before = TreeAt(scratch.path());
    packtest::RunOptions inScratch;
    inScratch.workingDirectory = scratch.path();
    RunResult const result = RunPack({"--extract", "packed", refusal.dir}, inScratch);
    // Refusals of the target exit with 1, while the command-line misuse in CommandLine exits with
    // 2.
    ExpectRefusal(result, 1, refusal.dir, refusal.problem);
    EXPECT_EQ(TreeAt(scratch.path()), before);
  }
}
TEST(PackExtract, CommandLine) {
  struct Usage {
    char const* label;
    std::vector<std::string> arguments;
    std::string problem;
  };
  std::vector<Usage> const usages = {
      {"no directory", {"--extract", "packed"}, "missing the directory"},
      {"two directories", {"--extract", "packed", "one", "two"}, "unexpected argument 'two'"},
      {"with an entry", {"--extract", "packed", "out", "--entry", "run"}, "--extract"},
      {"with an output", {"--output", "x", "--extract", "packed", "out"}, "--extract"},
      {"with a listing", {"--list", "packed", "--extract", "packed", "out"}, "--list"},
      {"no file", {"--extract"}, "needs an argument"},
  };
  // One deliverable and one snapshot serve every usage case, since none of them may write
  // anything.
  ScratchDir const scratch;
  MakeSmallDeliverable(scratch);
  Tree const before = TreeAt(scratch.path());
  packtest::RunOptions inScratch;
  inScratch.workingDirectory = scratch.path();
  for (Usage const& usage : usages) {
    SCOPED_TRACE(usage.label);
    RunResult const result = RunPack(usage.arguments, inScratch);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Stopping here keeps a multi-line error from also being matched against the prefix and
    // problem checks below.
    ASSERT_EQ(packtest::Lines(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("nestbox-pack: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(usage.problem), std::string::npos) << result.err;
    EXPECT_EQ(TreeAt(scratch.path()), before);
  }

  // The help text is the one place where the option's argument order is shown: the file first,
  // then the directory.
  RunResult const help = RunPack({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--extract FILE DIR"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace kittest
