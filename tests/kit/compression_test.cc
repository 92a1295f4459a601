// Deliverables packed with --compress: listed, extracted and run as the
// same tree packed plain; a damaged block refused by a fresh run before the
// entry starts (its working directory erased), by --extract and, naming it,
// by --verify; the options that do not go with it refused. Deliverables run
// only inside a sandbox.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kit_test_support.h"
#include "sandbox/sandbox.h"

namespace kittest {
namespace {

using namespace nestbox::sandbox;
using packtest::Lines;
using packtest::MakeDir;
using packtest::ReadFile;
using packtest::RunPack;
using packtest::RunResult;
using packtest::WriteFile;

constexpr char COMPRESSED[] = "/tmp/apps/Compressed";
constexpr char PLAIN[] = "/tmp/apps/Plain";
constexpr char DAMAGED[] = "/tmp/apps/Damaged";
constexpr char DAMAGED_WORK_DIR[] = "/tmp/apps/Damaged.data";
constexpr char TOOL[] = "/tmp/apps/nestbox-pack";
constexpr char ZSTD_MAGIC[] = "\x28\xb5\x2f\xfd";

// Text that compresses, different wherever a piece could be misplaced.
std::string Text(std::size_t size, char seed) {
  std::string text;
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += seed + std::to_string(line * 7919 % 100003) + " lorem ipsum\n";
  }
  text.resize(size);
  return text;
}

// A file of 9 MiB spans three blocks; the small files share the last one.
// The entry prints every file it carries, and marks that it ran.
void MakeTree(std::string const& app) {
  MakeDir(app, 0755);
  WriteFile(app + "/run",
            "#!/bin/sh\n"
            "touch /tmp/ran\n"
            "cd \"$(dirname \"$0\")\" && cat lib/big lib/one lib/two lib/same empty\n",
            0755);
  MakeDir(app + "/lib", 0755);
  WriteFile(app + "/lib/big", Text(9u << 20, 'b'), 0644);
  WriteFile(app + "/lib/one", Text(5000, 'o'), 0644);
  WriteFile(app + "/lib/two", "two\n", 0600);
  ASSERT_EQ(::link((app + "/lib/one").c_str(), (app + "/lib/same").c_str()), 0);
  ASSERT_EQ(::symlink("lib/two", (app + "/link").c_str()), 0);
  WriteFile(app + "/empty", "", 0644);
}

std::string ExpectedOutput(std::string const& app) {
  return ReadFile(app + "/lib/big") + ReadFile(app + "/lib/one") + "two\n" +
         ReadFile(app + "/lib/one");
}

// The deliverable with one byte of its second block's compressed data
// flipped: where a cut-short download or a bad disk would leave it.
void WriteDamagedCopy(std::string const& from, std::string const& to) {
  // The launcher's code holds the magic too; the three blocks are the last
  // frames of the file.
  std::string bytes = ReadFile(from);
  std::vector<std::size_t> frames;
  for (std::size_t at = bytes.find(ZSTD_MAGIC); at != std::string::npos;
       at = bytes.find(ZSTD_MAGIC, at + 1)) {
    frames.push_back(at);
  }
  ASSERT_GE(frames.size(), 3u);
  bytes[frames[frames.size() - 2] + 1000] ^= 0x04;
  WriteFile(to, bytes, 0755);
}

class CompressedDeliverable : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTree(scratch_ / "app");
    for (auto const& [output, extra] :
         {std::pair{scratch_ / "compressed", std::vector<std::string>{"--compress=3"}},
          std::pair{scratch_ / "plain", std::vector<std::string>{}}}) {
      std::vector<std::string> arguments = {"--entry", "run", "--output", output};
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      arguments.push_back(scratch_ / "app");
      RunResult const pack = RunPack(arguments);
      ASSERT_EQ(pack.status, 0) << pack.err;
    }
    WriteDamagedCopy(scratch_ / "compressed", scratch_ / "damaged");
    // The scratch directory may lie where the sandbox hides it (under the
    // host's /tmp): what the tests compare with is read before.
    expectedOutput_ = ExpectedOutput(scratch_ / "app");
    SandboxOptions options;
    options.install.push_back({scratch_ / "compressed", COMPRESSED, 0755});
    options.install.push_back({scratch_ / "plain", PLAIN, 0755});
    options.install.push_back({scratch_ / "damaged", DAMAGED, 0755});
    options.install.push_back({NESTBOX_PACK_EXE, TOOL, 0755});
    std::string reason;
    sandbox_ = Sandbox::Enter(options, &reason);
    if (!sandbox_) GTEST_SKIP() << reason;
  }

  static Process Start(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    return Process::Spawn(options);
  }

  ScratchDir const scratch_;
  std::string expectedOutput_;
  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(CompressedDeliverable, ListsExtractsAndRunsAsThePlainOne) {
  // The same records, the packed files shown by their own sizes, and one
  // line for the blocks.
  Process plainList = Start({TOOL, "--list", PLAIN});
  ASSERT_EQ(plainList.Wait(), Outcome::Exited(0)) << plainList.Stderr();
  Process list = Start({TOOL, "--list", COMPRESSED});
  ASSERT_EQ(list.Wait(), Outcome::Exited(0)) << list.Stderr();
  std::vector<std::string> lines = Lines(list.Stdout());
  ASSERT_GE(lines.size(), 2u);
  unsigned long long decoded = 0;
  unsigned long long stored = 0;
  ASSERT_EQ(std::sscanf(lines[lines.size() - 2].c_str(),
                        "compressed %llu bytes of file data into %llu in 3 blocks", &decoded,
                        &stored),
            2)
      << lines[lines.size() - 2];
  EXPECT_LT(stored * 4, decoded);
  lines.erase(lines.end() - 2);
  EXPECT_EQ(lines, Lines(plainList.Stdout()));
  Process all = Start({TOOL, "--list", "--all", COMPRESSED});
  ASSERT_EQ(all.Wait(), Outcome::Exited(0)) << all.Stderr();
  std::size_t blocks = 0;
  for (std::string const& line : Lines(all.Stdout())) blocks += line.rfind("z ", 0) == 0;
  EXPECT_EQ(blocks, 3u);

  for (auto const& [deliverable, target] :
       {std::pair{COMPRESSED, "/tmp/from-compressed"}, std::pair{PLAIN, "/tmp/from-plain"}}) {
    Process tool = Start({TOOL, "--extract", deliverable, target});
    ASSERT_EQ(tool.Wait(), Outcome::Exited(0)) << tool.Stderr();
  }
  EXPECT_EQ(TreeAt("/tmp/from-compressed"), TreeAt("/tmp/from-plain"));

  for (char const* round : {"fresh", "reused"}) {
    SCOPED_TRACE(round);
    for (char const* deliverable : {COMPRESSED, PLAIN}) {
      Process run = Start({deliverable});
      ASSERT_EQ(run.Wait(), Outcome::Exited(0)) << run.Stderr();
      EXPECT_TRUE(run.Stdout() == expectedOutput_) << deliverable;
    }
  }
}

TEST_F(CompressedDeliverable, DamagedBlockStopsAFreshRunBeforeTheEntryAndExtract) {
  Process run = Start({DAMAGED});
  EXPECT_EQ(run.Wait(), Outcome::Exited(255));
  EXPECT_EQ(run.Stdout(), "");
  EXPECT_FALSE(Exists("/tmp/ran"));
  bool logged = false;
  for (LogEntry const& entry : sandbox_->Log().EntriesOf(run.Pid())) {
    logged = logged || entry.text.find("Invalid contents buffer") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(Exists(DAMAGED_WORK_DIR));
  EXPECT_EQ(ListDir("/tmp/apps"), (std::vector<std::string>{"Compressed", "Damaged", "Plain",
                                                             "nestbox-pack"}));

  Process tool = Start({TOOL, "--extract", DAMAGED, "/tmp/out"});
  EXPECT_EQ(tool.Wait(), Outcome::Exited(1));
  EXPECT_EQ(tool.Stderr(), "nestbox-pack: /tmp/out: Invalid contents buffer\n");
  EXPECT_FALSE(Exists("/tmp/out"));

  // --verify names the block; the intact deliverable verifies.
  Process verify = Start({TOOL, "--verify", DAMAGED});
  EXPECT_EQ(verify.Wait(), Outcome::Exited(1));
  EXPECT_NE(verify.Stderr().find("damaged: record "), std::string::npos) << verify.Stderr();
  EXPECT_NE(verify.Stderr().find("block of compressed file data (4194304 bytes decoded)"),
            std::string::npos)
      << verify.Stderr();
  Process intact = Start({TOOL, "--verify", COMPRESSED});
  EXPECT_EQ(intact.Wait(), Outcome::Exited(0)) << intact.Stderr();
}

TEST(CompressOptions, LevelsAndCombinationsThatDoNotGo) {
  ScratchDir const scratch;
  packtest::MakeValidTree(scratch / "app");
  struct Case {
    std::vector<std::string> options;
    std::string problem;  // empty: packs
  };
  Case const cases[] = {
      {{"--compress"}, ""},
      {{"--compress=1"}, ""},
      {{"--compress=19"}, ""},
      {{"--compress=0"}, "--compress takes a level from 1 to 19, not '0'"},
      {{"--compress=20"}, "--compress takes a level from 1 to 19, not '20'"},
      {{"--compress="}, "--compress takes a level from 1 to 19, not ''"},
      {{"--compress=3x"}, "--compress takes a level from 1 to 19, not '3x'"},
      {{"--compress", "--compress=3"}, "option '--compress' given twice"},
      {{"--compress", "--align"}, "--compress and --align do not go together"},
      {{"--compress", "--classic-stream"}, "--compress and --classic-stream do not go together"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
    std::vector<std::string> arguments = {"--entry", "run", "--output", scratch / "out"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(scratch / "app");
    RunResult const pack = RunPack(arguments);
    if (c.problem.empty()) {
      EXPECT_EQ(pack.status, 0) << pack.err;
      RunResult const list = RunPack({"--list", scratch / "out"});
      EXPECT_NE(list.out.find("\ncompressed "), std::string::npos) << list.out;
    } else {
      EXPECT_EQ(pack.status, 2);
      EXPECT_NE(pack.err.find(c.problem), std::string::npos) << pack.err;
    }
  }
}

}  // namespace
}  // namespace kittest
