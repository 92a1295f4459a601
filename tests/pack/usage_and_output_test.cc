// Command lines that nestbox-pack refuses with status 2 before it writes
// anything: options it does not understand, and outputs that land in the
// application directory or carry a file name that the deliverable could not
// run under (the input stays untouched). And the help that names it all.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack_test_support.h"

namespace packtest {
namespace {

// An output that would land in the application directory is refused before
// anything is written, whichever way it gets there, and so is a name that
// the deliverable could not run under.
TEST(PackRefusals, RefusesAnOutputInsideTheApplicationDirectoryOrWithAnUnusableName) {
  struct Case {
    char const* label;
    std::string output;  // relative to the scratch directory
    std::string problem;
  };
  std::vector<Case> const cases = {
      {"the entry file itself", "app/run", "inside the application directory"},
      {"another file of it", "app/data", "inside the application directory"},
      {"the directory itself", "app", "inside the application directory"},
      {"a new file in a subdirectory", "app/sub/new", "inside the application directory"},
      {"through a linked directory", "alias/new", "inside the application directory"},
      {"through a link to a file of it", "out/link", "inside the application directory"},
      {"colon in the name", "out/a:b", "':', ';' or '$'"},
      {"semicolon in the name", "out/a;b", "':', ';' or '$'"},
      {"dollar in the name", "out/$ORIGIN", "':', ';' or '$'"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir const scratch;
    MakeValidTree(scratch / "app");
    MakeDir(scratch / "out");
    ASSERT_EQ(::symlink("app", (scratch / "alias").c_str()), 0);
    ASSERT_EQ(::symlink("../app/data", (scratch / "out/link").c_str()), 0);
    RunResult const result =
        RunPack({"--entry", "run", "--output", scratch / c.output, scratch / "app"});
    EXPECT_EQ(result.status, 2);
    ExpectOneLineNaming(result.err, c.output.substr(c.output.rfind('/') + 1), c.problem);
    // The input is untouched and nothing was written beside it.
    EXPECT_EQ(ReadFile(scratch / "app/run"), "#!/bin/sh\n");
    EXPECT_EQ(ReadFile(scratch / "app/data"), "data");
    EXPECT_EQ(ListDir(scratch / "app"), (std::vector<std::string>{"data", "run", "sub"}));
    EXPECT_EQ(ListDir(scratch / "app/sub"), std::vector<std::string>{"more"});
    EXPECT_EQ(ListDir(scratch / "out"), std::vector<std::string>{"link"});
  }
}

struct UsageCase {
  char const* label;
  std::vector<std::string> arguments;
  std::string problem;
};

TEST(PackUsage, RejectsCommandLinesItDoesNotUnderstandWithStatus2) {
  std::vector<UsageCase> const cases = {
      {"unknown option", {"--frobnicate", "app"}, "--frobnicate"},
      {"missing argument", {"app", "--entry"}, "--entry"},
      {"a setting without its value", {"--entry", "run", "--output", "x", "app", "--arg"}, "--arg"},
      {"list with a setting", {"--list", "x", "--env", "A=b"}, "--list"},
      {"missing entry", {"--output", "x", "app"}, "--entry"},
      {"missing app dir", {"--entry", "run", "--output", "x"}, "application directory"},
      {"two app dirs", {"--entry", "run", "--output", "x", "a", "b"}, "application director"},
      {"neither output", {"--entry", "run", "app"}, "--output"},
      {"both outputs", {"--entry", "run", "--output", "x", "--emit-asm", "y.S", "app"}, "--output"},
      {"list with more", {"--list", "x", "app"}, "--list"},
      {"add-lib without collecting", {"--entry", "run", "--output", "x", "--add-lib", "l.so", "app"},
       "--add-lib"},
      {"print-libs with an output", {"--entry", "run", "--print-libs", "--output", "x", "app"},
       "--print-libs"},
      {"empty exclude pattern", {"--entry", "run", "--output", "x", "--exclude=", "app"},
       "--exclude"},
  };
  ScratchDir const scratch;
  RunOptions inScratch;
  inScratch.workingDirectory = scratch.path();
  for (UsageCase const& usage : cases) {
    SCOPED_TRACE(usage.label);
    RunResult const result = RunPack(usage.arguments, inScratch);
    EXPECT_EQ(result.status, 2);
    ExpectOneLineNaming(result.err, usage.problem, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(ListDir(scratch.path()), std::vector<std::string>{});
  }
}

TEST(PackUsage, HelpNamesEveryOptionOnStdout) {
  RunResult const help = RunPack({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (char const* option : {"--entry", "--output", "--emit-asm", "--depfile", "--list", "--help",
                             "--version", "nestbox-launcher", "--collect-libs", "--add-lib",
                             "--exclude-lib", "--print-libs", "--exclude", "--env NAME=VALUE",
                             "--env-prepend", "--arg VALUE"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  RunResult const version = RunPack({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "nestbox-pack " NESTBOX_VERSION_STRING "\n");
}

}  // namespace
}  // namespace packtest
