// Input that nestbox-pack refuses: one line on stderr that begins with
// "nestbox-pack: " and names the path, exit status 1 (2 for a command line
// it does not understand), and nothing left in the output directory.

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pack_test_support.h"

namespace packtest {
namespace {

constexpr uid_t NOBODY = 65534;

struct Refusal {
  char const* label;
  std::function<void(std::string const& app)> spoil = [](std::string const&) {};
  std::string entry = "run";
  std::string appDir = "app";  // relative to the scratch directory
  std::string output = "out/deliverable";
  // The path that the message names: relative to the scratch directory, or
  // taken as it is when `literal`.
  std::string named;
  bool literal = false;
  std::string problem;
  bool needsRoot = false;          // to make a device file
  bool needsUnprivileged = false;  // root reads everything
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(Refusal const& refusal, std::ostream* out) { *out << refusal.label; }

std::vector<Refusal> Refusals() {
  return {
      {.label = "missing app dir", .appDir = "absent", .named = "absent",
       .problem = "does not exist"},
      {.label = "app dir is a file", .appDir = "app/data", .named = "app/data",
       .problem = "not a directory"},
      {.label = "entry missing", .entry = "nope", .named = "app/nope", .problem = "does not exist"},
      {.label = "entry is a directory", .entry = "sub", .named = "app/sub",
       .problem = "not a regular file"},
      {.label = "entry lacks the owner's execute bit",
       .spoil = [](std::string const& app) { ASSERT_EQ(::chmod((app + "/run").c_str(), 0655), 0); },
       .named = "app/run", .problem = "execute"},
      {.label = "entry climbs out", .entry = "../app/run", .named = "../app/run", .literal = true,
       .problem = "inside"},
      {.label = "entry climbs through a subdirectory", .entry = "sub/../run", .named = "sub/../run",
       .literal = true, .problem = "inside"},
      {.label = "entry with a dot component", .entry = "./run", .named = "./run", .literal = true,
       .problem = "inside"},
      {.label = "fifo",
       .spoil = [](std::string const& app) { ASSERT_EQ(::mkfifo((app + "/sub/pipe").c_str(), 0644), 0); },
       .named = "app/sub/pipe", .problem = "fifo"},
      {.label = "socket",
       .spoil = [](std::string const& app) {
         ASSERT_EQ(::mknod((app + "/sock").c_str(), S_IFSOCK | 0644, 0), 0);
       },
       .named = "app/sock", .problem = "socket"},
      {.label = "device",
       .spoil = [](std::string const& app) {
         ASSERT_EQ(::mknod((app + "/sub/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
       },
       .named = "app/sub/null", .problem = "device", .needsRoot = true},
      {.label = "dangling link",
       .spoil = [](std::string const& app) { ASSERT_EQ(::symlink("../../gone", (app + "/sub/link").c_str()), 0); },
       .named = "app/sub/link", .problem = "dangling"},
      {.label = "link loop",
       .spoil = [](std::string const& app) { ASSERT_EQ(::symlink("../app/loop", (app + "/loop").c_str()), 0); },
       .named = "app/loop", .problem = "dangling"},
      {.label = "link to a directory",
       .spoil = [](std::string const& app) { ASSERT_EQ(::symlink("../app/sub", (app + "/dirlink").c_str()), 0); },
       .named = "app/dirlink", .problem = "directory"},
      {.label = "unreadable file",
       .spoil = [](std::string const& app) { ASSERT_EQ(::chmod((app + "/data").c_str(), 0), 0); },
       .named = "app/data", .problem = "Permission denied", .needsUnprivileged = true},
      {.label = "unreadable directory",
       .spoil = [](std::string const& app) { ASSERT_EQ(::chmod((app + "/sub").c_str(), 0), 0); },
       .named = "app/sub", .problem = "Permission denied", .needsUnprivileged = true},
      {.label = "too large",
       .spoil = [](std::string const& app) {
         // Sparse: no disk is used unless the tool wrongly goes on to copy it.
         std::string const path = app + "/huge";
         WriteFile(path, "", 0644);
         ASSERT_EQ(::truncate(path.c_str(), 2'000'000'000), 0);
       },
       .named = "app", .problem = "limit is 2000000000 bytes"},
      {.label = "missing output directory", .output = "absent/deliverable",
       .named = "absent/deliverable", .problem = "absent does not exist"},
      {.label = "entry is empty",
       .spoil = [](std::string const& app) { WriteFile(app + "/run", "", 0755); },
       .named = "app/run", .problem = "empty file"},
      {.label = "entry is neither ELF nor a script",
       .spoil = [](std::string const& app) { WriteFile(app + "/run", "echo hello\n", 0755); },
       .named = "app/run", .problem = "neither an ELF executable nor a script"},
      {.label = "entry is a truncated ELF file",
       .spoil = [](std::string const& app) {
         WriteFile(app + "/run", ReadFile("/bin/true").substr(0, 100), 0755);
       },
       .named = "app/run", .problem = "truncated or malformed ELF file"},
      {.label = "entry is an ELF file of another machine",
       .spoil = [](std::string const& app) {
         std::string program = ReadFile("/bin/true");
         program[18] = static_cast<char>(EM_AARCH64);  // e_machine, little-endian
         program[19] = 0;
         WriteFile(app + "/run", program, 0755);
       },
       .named = "app/run", .problem = "another class or machine"},
      {.label = "entry is a shared library",
       .spoil = [](std::string const& app) {
         WriteFile(app + "/run", ReadFile(NESTBOX_LIBRARY_FIXTURE "/lib/libnbtwo.so.1"), 0755);
       },
       .named = "app/run", .problem = "not an executable"},
      {.label = "top-level build identity file",
       .spoil = [](std::string const& app) { WriteFile(app + "/.nestbox-build-id", "forged"); },
       .named = "app/.nestbox-build-id", .problem = "the launcher keeps a file of this name"},
  };
}

// True when `path` and every directory above it can be searched by others,
// so that an unprivileged user can reach a tree under it.
bool OthersCanReach(std::string path) {
  while (!path.empty()) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    path = path.substr(0, path.rfind('/'));
  }
  return true;
}

class PackRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PackRefusal, RefusesAndLeavesNothingBehind) {
  Refusal const& refusal = GetParam();
  bool const root = ::geteuid() == 0;
  if (refusal.needsRoot && !root) GTEST_SKIP() << "making a device file needs root";
  ScratchDir const scratch;
  if (refusal.needsUnprivileged && root && !OthersCanReach(scratch.path())) {
    GTEST_SKIP() << "the build tree is not reachable by an unprivileged user";
  }
  MakeValidTree(scratch / "app");
  refusal.spoil(scratch / "app");
  MakeDir(scratch / "out", 0777);

  RunOptions options;
  if (refusal.needsUnprivileged && root) options.uid = NOBODY;
  RunResult const result = RunPack({"--entry", refusal.entry, "--output", scratch / refusal.output,
                                    scratch / refusal.appDir},
                                   options);

  EXPECT_EQ(result.status, 1) << result.err;
  ExpectOneLineNaming(result.err, refusal.literal ? refusal.named : scratch / refusal.named,
                      refusal.problem);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ListDir(scratch / "out"), std::vector<std::string>{});
}

std::string CaseName(::testing::TestParamInfo<Refusal> const& info) {
  std::string name;
  for (char const c : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, PackRefusal, ::testing::ValuesIn(Refusals()), CaseName);

TEST(PackRefusals, RefusesAnAbsoluteEntryName) {
  ScratchDir const scratch;
  MakeValidTree(scratch / "app");
  MakeDir(scratch / "out");
  RunResult const result =
      RunPack({"--entry", scratch / "app/run", "--output", scratch / "out/d", scratch / "app"});
  EXPECT_EQ(result.status, 1);
  ExpectOneLineNaming(result.err, scratch / "app/run", "relative");
  EXPECT_EQ(ListDir(scratch / "out"), std::vector<std::string>{});
}

TEST(PackRefusals, KeepsAnExistingOutputWhenRefusingAndReplacesItWhenPacking) {
  ScratchDir const scratch;
  MakeValidTree(scratch / "app");
  MakeDir(scratch / "out");
  WriteFile(scratch / "out/d", "old", 0755);
  ASSERT_EQ(::mkfifo((scratch / "app/pipe").c_str(), 0644), 0);

  EXPECT_EQ(RunPack({"--entry", "run", "--output", scratch / "out/d", scratch / "app"}).status, 1);
  EXPECT_EQ(ReadFile(scratch / "out/d"), "old");
  EXPECT_EQ(ListDir(scratch / "out"), std::vector<std::string>{"d"});

  ASSERT_EQ(::unlink((scratch / "app/pipe").c_str()), 0);
  RunResult const packed = RunPack({"--entry", "run", "--output", scratch / "out/d", scratch / "app"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(ReadFile(scratch / "out/d").substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(ListDir(scratch / "out"), std::vector<std::string>{"d"});
}

TEST(PackRefusals, EmitAsmLeavesNothingBehindEither) {
  ScratchDir const scratch;
  MakeValidTree(scratch / "app");
  MakeDir(scratch / "out");
  ASSERT_EQ(::symlink("../gone", (scratch / "app/link").c_str()), 0);
  RunResult const result = RunPack({"--entry", "run", "--emit-asm", scratch / "out/c.S",
                                    "--depfile", scratch / "out/c.d", scratch / "app"});
  EXPECT_EQ(result.status, 1);
  ExpectOneLineNaming(result.err, scratch / "app/link", "dangling");
  EXPECT_EQ(ListDir(scratch / "out"), std::vector<std::string>{});
}

// Failures after the input has been accepted, when temporaries already
// exist: they go, and the output never appears.
TEST(PackRefusals, LateFailuresLeaveNothingBehind) {
  ScratchDir const scratch;
  MakeValidTree(scratch / "app");
  MakeDir(scratch / "out");
  struct Late {
    char const* label;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    char const* problem;
  };
  std::vector<Late> const cases = {
      {"deliverable's depfile directory missing",
       {"--output", scratch / "out/d", "--depfile", scratch / "absent/d.d"}, {},
       "No such file or directory"},
      {"depfile directory missing",
       {"--emit-asm", scratch / "out/c.S", "--depfile", scratch / "absent/c.d"}, {},
       "No such file or directory"},
  };
  for (Late const& late : cases) {
    SCOPED_TRACE(late.label);
    std::vector<std::string> arguments = {"--entry", "run"};
    arguments.insert(arguments.end(), late.arguments.begin(), late.arguments.end());
    arguments.push_back(scratch / "app");
    RunOptions options;
    options.environment = late.environment;
    RunResult const result = RunPack(arguments, options);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> const lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines.back().rfind("nestbox-pack: ", 0), 0u) << result.err;
    EXPECT_NE(lines.back().find(late.problem), std::string::npos) << result.err;
    EXPECT_EQ(ListDir(scratch / "out"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace packtest
