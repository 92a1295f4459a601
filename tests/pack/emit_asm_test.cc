// The depfiles that make a build re-pack, with --output (the route that
// nestbox_add_deliverable takes) and --emit-asm; and an assembler file that
// embeds its stream correctly wherever that stream lies, even under a path
// full of quoting hazards.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pack_test_support.h"

namespace packtest {
namespace {

// The scratch folder lies wherever the build tree does, maybe below a name
// with a blank: its path as a depfile writes it (Make's rules: backslashes
// before a blank doubled, then the blank, '#' escaped, '$' doubled).
std::string DepfileEscaped(std::string const& path) {
  std::string escaped;
  std::size_t backslashes = 0;
  for (char const c : path) {
    if (c == ' ') escaped.append(backslashes + 1, '\\');
    if (c == '#') escaped += '\\';
    if (c == '$') escaped += '$';
    escaped += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return escaped;
}

TEST(PackEmitAsm, DepfileNamesEveryPackedFileAndDirectoryEscaped) {
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app);
  WriteFile(app + "/run", "#!/bin/sh\n", 0755);
  WriteFile(app + "/a b", "x", 0644);
  WriteFile(app + "/cost$", "x", 0644);
  WriteFile(app + "/#tag", "x", 0644);
  WriteFile(app + "/back\\ slash", "x", 0644);
  MakeDir(app + "/sub");
  WriteFile(app + "/sub/inner", "x", 0644);
  WriteFile(scratch / "outside", "x", 0644);
  ASSERT_EQ(::symlink("../../outside", (app + "/sub/link").c_str()), 0);

  RunResult const emit = RunPack(
      {"--entry", "run", "--emit-asm", scratch / "c.S", "--depfile", scratch / "c.d", app});
  ASSERT_EQ(emit.status, 0) << emit.err;

  std::string const dir = DepfileEscaped(scratch.path());
  std::string const escapedApp = dir + "/app";
  std::string const expected = dir + "/c.S: \\\n"
                               "  " + escapedApp + " \\\n"
                               "  " + escapedApp + "/\\#tag \\\n"
                               "  " + escapedApp + "/a\\ b \\\n"
                               "  " + escapedApp + "/back\\\\\\ slash \\\n"
                               "  " + escapedApp + "/cost$$ \\\n"
                               "  " + escapedApp + "/run \\\n"
                               "  " + escapedApp + "/sub \\\n"
                               "  " + escapedApp + "/sub/inner \\\n"
                               "  " + escapedApp + "/sub/link \\\n"
                               "  " + dir + "/outside\n";
  EXPECT_EQ(ReadFile(scratch / "c.d"), expected);
}

// A written deliverable depends on the launcher it was written from too.
TEST(PackEmitAsm, DepfileOfADeliverableNamesItAndItsLauncher) {
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app);
  WriteFile(app + "/run", "#!/bin/sh\n", 0755);
  RunResult const pack =
      RunPack({"--entry", "run", "--output", scratch / "d", "--depfile", scratch / "d.d", app});
  ASSERT_EQ(pack.status, 0) << pack.err;
  char* const launcher = ::realpath(READY_LAUNCHER, nullptr);
  ASSERT_NE(launcher, nullptr);
  std::string const launcherPath(launcher);
  std::free(launcher);
  std::string const dir = DepfileEscaped(scratch.path());
  EXPECT_EQ(ReadFile(scratch / "d.d"), dir + "/d: \\\n"
                                       "  " + DepfileEscaped(launcherPath) + " \\\n"
                                       "  " + dir + "/app \\\n"
                                       "  " + dir + "/app/run\n");
  EXPECT_EQ(ListDir(scratch.path()), (std::vector<std::string>{"app", "d", "d.d"}));
}

// Quote, apostrophe, backslash, blank and '#': each breaks a naively
// quoted .incbin path, with or without the preprocessor.
constexpr char HAZARDOUS_DIR[] = "q\"uo'te\\ba ck#x";

TEST(PackEmitAsm, EmbedsTheStreamFromAPathWithQuotesAndBackslashes) {
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app);
  WriteFile(app + "/run", "#!/bin/sh\n", 0755);
  std::string const dir = scratch / HAZARDOUS_DIR;
  MakeDir(dir);

  RunResult const emit = RunPack({"--entry", "run", "--emit-asm", dir + "/c.S", app});
  ASSERT_EQ(emit.status, 0) << emit.err;
  std::string const stream = ReadFile(dir + "/c.S.stream");

  RunOptions inDir;
  inDir.workingDirectory = dir;
  RunResult const assemble = RunProgram({NESTBOX_TEST_ASM, "-c", dir + "/c.S", "-o", "c.o"}, inDir);
  ASSERT_EQ(assemble.status, 0) << assemble.err;
  RunResult const extract =
      RunProgram({NESTBOX_TEST_OBJCOPY, "-O", "binary", "--only-section=.nestbox", "c.o", "section"}, inDir);
  ASSERT_EQ(extract.status, 0) << extract.err;

  std::string header(12, '\0');
  for (int i = 0; i < 8; ++i) header[i] = static_cast<char>(stream.size() >> (8 * i));
  EXPECT_EQ(ReadFile(dir + "/section"), header + stream + std::string("run\0", 4));
}

TEST(PackEmitAsm, PacksAndListsADeliverableUnderAHazardousPath) {
  ScratchDir const scratch;
  std::string const dir = scratch / HAZARDOUS_DIR;
  MakeDir(dir);
  MakeDir(dir + "/app");
  WriteFile(dir + "/app/run", "#!/bin/sh\n", 0755);

  RunResult const pack = RunPack({"--entry", "run", "--output", dir + "/out", dir + "/app"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  RunResult const list = RunPack({"--list", dir + "/out"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "d 0755 .\nf 0755 10 run\nentry run\n");
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"app", "out"}));
}

}  // namespace
}  // namespace packtest
