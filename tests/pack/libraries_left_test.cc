// What --collect-libs leaves to the target, and says so: the notices of a
// pack, --add-lib overriding the default exclusion, and the packing
// process's LD_LIBRARY_PATH on the search path, with the small project
// that the test suite builds and, where it has them, this machine's GPU
// libraries.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack_test_support.h"

namespace packtest {
namespace {

constexpr char GBM[] = "/usr/lib/x86_64-linux-gnu/libgbm.so.1";

class LibrariesLeftToTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult const copy = RunProgram({"cp", "-a", NESTBOX_LIBRARY_FIXTURE, proj_});
    ASSERT_EQ(copy.status, 0) << copy.err;
    MakeDir(scratch_ / "out");
  }

  RunResult Pack(std::vector<std::string> const& options, std::string const& appDir,
                 std::string const& entry, RunOptions const& run = {}) {
    std::vector<std::string> arguments = {"--entry", entry, "--output", scratch_ / "out/d"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(appDir);
    return RunPack(arguments, run);
  }

  ScratchDir const scratch_;
  std::string const proj_ = scratch_ / "proj";
};

TEST_F(LibrariesLeftToTarget, APackSaysOnceWhatTheTargetMustProvide) {
  struct Case {
    char const* label;
    std::vector<std::string> options;
    std::string err;
  };
  Case const cases[] = {
      {"everything carried but the C library: nothing to say", {"--collect-libs"}, ""},
      {"a library excluded by a glob",
       {"--collect-libs", "--exclude-lib", "libnbt*"},
       "nestbox-pack: notice: left to the target machine, which must provide them: "
       "libnbtwo.so.1 (--print-libs tells why; --add-lib PATH carries one)\n"},
      {"no --collect-libs for an entry that needs more than the C library",
       {},
       "nestbox-pack: notice: the entry needs libnbone.so.1, libnbtwo.so.1, which the "
       "application directory does not carry; --collect-libs carries them\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult const result = Pack(c.options, proj_ + "/bin", "nbapp");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(ListDir(scratch_ / "out"), std::vector<std::string>{"d"});
  }

  // The libraries at the top of the tree need no notice.
  std::string const app = scratch_ / "app";
  MakeDir(app);
  ASSERT_EQ(RunProgram({"cp", proj_ + "/bin/nbapp", proj_ + "/lib/libnbone.so.1",
                        proj_ + "/lib/libnbtwo.so.1", app}).status, 0);
  RunResult const carried = Pack({}, app, "nbapp");
  EXPECT_EQ(carried.status, 0) << carried.err;
  EXPECT_EQ(carried.err, "");
}

TEST_F(LibrariesLeftToTarget, TheLoaderPathOfThePackingProcessIsSearchedBeforeRunpath) {
  // The entry's RUNPATH names lib/; a library path names another copy, and
  // one of a library that nothing else names.
  std::string const built = scratch_ / "built";
  MakeDir(built);
  // libnbone's own need is not on its (absent) RUNPATH: the library path
  // serves it too.
  ASSERT_EQ(RunProgram({"cp", proj_ + "/lib/libnbone.so.1", proj_ + "/lib/libnbtwo.so.1", built}).status, 0);
  ASSERT_EQ(RunProgram({"cp", proj_ + "/lib/libnbtwo.so.1", built + "/libnbabsent.so.1"}).status, 0);
  RunOptions run;
  run.environment = {"LD_LIBRARY_PATH=/nonexistent;" + built};
  RunResult const printed =
      RunPack({"--print-libs", "--entry", "nbapp", proj_ + "/bin"}, run);
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(Lines(printed.out), (std::vector<std::string>{
                                     "libnbone.so.1: carried (from " + built + "/libnbone.so.1)",
                                     "libnbtwo.so.1: carried (from " + built + "/libnbtwo.so.1)",
                                     "libc.so.6: excluded (part of the C library, which the target provides)"}));

  RunResult const missing =
      RunPack({"--print-libs", "--entry", "needs_absent", proj_ + "/other"}, run);
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(Lines(missing.out)[0], "libnbabsent.so.1: carried (from " + built + "/libnbabsent.so.1)");
}

TEST_F(LibrariesLeftToTarget, AddLibOverridesTheGpuStackButNeverTheCLibrary) {
  if (::access(GBM, R_OK) != 0) GTEST_SKIP() << GBM << " is not installed";
  // A plug-in directory of the tree whose library needs the GPU stack.
  std::string const app = scratch_ / "app";
  MakeDir(app);
  MakeDir(app + "/plugins");
  ASSERT_EQ(RunProgram({"cp", proj_ + "/bin/nbapp", app}).status, 0);
  ASSERT_EQ(RunProgram({"cp", GBM, app + "/plugins/"}).status, 0);
  std::vector<std::string> const collect = {"--collect-libs", "--exclude-lib", "libnb*"};
  RunResult const left = Pack(collect, app, "nbapp");  // libnbone is not followed
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.err,
            "nestbox-pack: notice: left to the target machine, which must provide them: "
            "libdrm.so.2, libnbone.so.1 (--print-libs tells why; --add-lib PATH carries one)\n");

  // Asked for, libgbm comes with its libdrm; its libm stays the target's.
  std::vector<std::string> options = {"--print-libs", "--add-lib", GBM, "--exclude-lib", "libnb*",
                                      "--entry", "nbapp", proj_ + "/bin"};
  RunResult const printed = RunPack(options);
  EXPECT_EQ(printed.status, 0) << printed.err;
  std::string const& out = printed.out;
  EXPECT_NE(out.find("libgbm.so.1: carried (from " + std::string(GBM) + ")\n"), std::string::npos) << out;
  EXPECT_NE(out.find("libdrm.so.2: carried (from "), std::string::npos) << out;
  EXPECT_NE(out.find("libm.so.6: excluded (part of the C library"), std::string::npos) << out;
  EXPECT_LT(out.find("libdrm.so.2: carried"), out.find("libm.so.6: excluded")) << out;

  RunResult const refused =
      Pack({"--collect-libs", "--add-lib", "/usr/lib/x86_64-linux-gnu/libm.so.6"}, proj_ + "/bin", "nbapp");
  EXPECT_EQ(refused.status, 1);
  ExpectOneLineNaming(refused.err, "libm.so.6", "is part of the C library, which must be the target's own");
}

}  // namespace
}  // namespace packtest
