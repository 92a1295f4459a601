// --collect-libs, --add-lib, --exclude-lib and --print-libs on a small
// project built by the test suite: libraries outside the packed directory,
// found through RUNPATH with $ORIGIN, a library that needs a second, a
// plug-in that only dlopen names, a 32-bit library earlier on the search
// path and a library that is nowhere.

#include <elf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pack_test_support.h"
#include "sandbox/sandbox.h"

namespace packtest {
namespace {

// The reason --print-libs gives for libc.so.6, spliced into the expected lines of several cases.
constexpr char C_LIBRARY[] = "part of the C library, which the target provides";

class PackLibraries : public ::testing::Test {
 protected:
  // Each test packs its own copy of the fixture, so a test that removes or alters it leaves the
  // others whole.
  void SetUp() override {
    RunResult const copy = RunProgram({"cp", "-a", NESTBOX_LIBRARY_FIXTURE, proj_});
    ASSERT_EQ(copy.status, 0) << copy.err;
    MakeDir(proj_ + "/lib32");
    // Same soname, first on the entry's RUNPATH, wrong class.
    WriteFile(proj_ + "/lib32/libnbone.so.1", ThirtyTwoBitLibrary(), 0755);
  }

  // Asks only for the report: the options go between --entry and the application directory, which
  // is always last, and no --output is passed.
  RunResult PrintLibs(std::vector<std::string> const& options, std::string const& appDir,
                      std::string const& entry) {
    std::vector<std::string> arguments = {"--print-libs", "--entry", entry};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(appDir);
    return RunPack(arguments);
  }

  // scratch_ is declared before proj_, and proj_ before plugin_, so each initializer can use the
  // one above; reordering these fields would read a member not yet built.
  ScratchDir const scratch_;
  std::string const proj_ = scratch_ / "proj";
  std::string const plugin_ = proj_ + "/plugins/libnbplugin.so.1";
};

// What is carried comes first, then what is left to the target and why,
// then what is missing.
TEST_F(PackLibraries, PrintLibsTellsWhereEachNeededLibraryComesFrom) {
  // status is the exit status expected of --print-libs: 1 when a library is missing and 0
  // otherwise, as the four cases show.
  struct Case {
    char const* label;
    std::vector<std::string> options;
    std::string appDir;
    std::string entry;
    std::vector<std::string> expected;
    int status;
  };
  // The path is kept as $ORIGIN expands it, not normalized, so bin/../lib appears literally in the
  // expected lines.
  std::string const lib = proj_ + "/bin/../lib";  // $ORIGIN/../lib of bin/nbapp
  // In the expected lines each group is in name order, e.g. libc.so.6 before libnbone.so.1 when
  // both are excluded, and libnbone before libnbplugin, libnbthree and libnbtwo when all are
  // carried.
  std::vector<Case> const cases = {
      {"runpath, a library's own need, 32-bit skipped",
       {},
       proj_ + "/bin",
       "nbapp",
       {"libnbone.so.1: carried (from " + lib + "/libnbone.so.1)",
        "libnbtwo.so.1: carried (from " + lib + "/libnbtwo.so.1)",
        "libc.so.6: excluded (" + std::string(C_LIBRARY) + ")"},
       0},
      {"a plug-in and its own need",
       {"--add-lib", plugin_},
       proj_ + "/bin",
       "nbapp",
       {"libnbone.so.1: carried (from " + lib + "/libnbone.so.1)",
        "libnbplugin.so.1: carried (from " + plugin_ + ")",
        "libnbthree.so.1: carried (from " + proj_ + "/plugins/libnbthree.so.1)",
        "libnbtwo.so.1: carried (from " + lib + "/libnbtwo.so.1)",
        "libc.so.6: excluded (" + std::string(C_LIBRARY) + ")"},
       0},
      {"excluded by a glob, and so not followed",
       {"--exclude-lib", "libnbon*"},
       proj_ + "/bin",
       "nbapp",
       {"libc.so.6: excluded (" + std::string(C_LIBRARY) + ")",
        "libnbone.so.1: excluded (--exclude-lib libnbon*)"},
       0},
      {"missing",
       {},
       proj_ + "/other",
       "needs_absent",
       {"libc.so.6: excluded (" + std::string(C_LIBRARY) + ")",
        "libnbabsent.so.1: missing (needed by " + proj_ + "/other/needs_absent)"},
       1},
  };
  // Even the failing case writes nothing to stderr: the whole report, missing library included,
  // goes to stdout.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult const result = PrintLibs(c.options, c.appDir, c.entry);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Lines(result.out), c.expected);
  }
  // Nothing of --print-libs is written anywhere.
  EXPECT_EQ(ListDir(proj_ + "/bin"), (std::vector<std::string>{"nbapp", "notes.log"}));
}

// With libnbone and libnbtwo copied beside nbapp, the report gives no path for them and says
// instead that they come from the application directory.
TEST_F(PackLibraries, ALibraryCarriedAtTheTopLevelSatisfiesItsSoname) {
  std::string const app = scratch_ / "app";
  MakeDir(app);
  ASSERT_EQ(RunProgram({"cp", proj_ + "/bin/nbapp", proj_ + "/lib/libnbone.so.1",
                        proj_ + "/lib/libnbtwo.so.1", app}).status, 0);
  RunResult const result = PrintLibs({}, app, "nbapp");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Lines(result.out),
            (std::vector<std::string>{"libnbone.so.1: carried (from the application directory)",
                                      "libnbtwo.so.1: carried (from the application directory)",
                                      "libc.so.6: excluded (" + std::string(C_LIBRARY) + ")"}));
}

// Unlike --print-libs, a pack with a missing library reports on stderr, naming the library and the
// file that needs it, and leaves out empty: no partial d is written.
TEST_F(PackLibraries, AMissingLibraryFailsThePackNamingItAndItsUser) {
  MakeDir(scratch_ / "out");
  RunResult const result = RunPack({"--collect-libs", "--entry", "needs_absent", "--output",
                                    scratch_ / "out/d", proj_ + "/other"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(Lines(result.err),
            std::vector<std::string>{"nestbox-pack: libnbabsent.so.1: library not found; needed by " +
                                     proj_ + "/other/needs_absent"});
  EXPECT_EQ(ListDir(scratch_ / "out"), std::vector<std::string>{});
}

// --add-lib refuses both a library of the wrong class and the program itself, with the same
// message naming the path.
TEST_F(PackLibraries, AnAddedLibraryMustBeASharedLibraryOfTheTarget) {
  for (std::string const& bad : {proj_ + "/lib32/libnbone.so.1", proj_ + "/bin/nbapp"}) {
    SCOPED_TRACE(bad);
    RunResult const result = PrintLibs({"--add-lib", bad}, proj_ + "/bin", "nbapp");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(bad + ": --add-lib: not a shared library"), std::string::npos)
        << result.err;
  }
}

// With --emit-asm and --depfile, the dependency file must list the collected libraries by the
// paths they were read from, including libnbtwo, which libnbone needs, and libnbthree, which the
// plug-in needs.
TEST_F(PackLibraries, TheDepfileNamesTheCollectedLibraries) {
  MakeDir(scratch_ / "out");
  RunResult const result =
      RunPack({"--collect-libs", "--add-lib", plugin_, "--entry", "nbapp", "--emit-asm",
               scratch_ / "out/c.S", "--depfile", scratch_ / "out/c.d", proj_ + "/bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string const depfile = ReadFile(scratch_ / "out/c.d");
  for (std::string const& library :
       {proj_ + "/bin/../lib/libnbtwo.so.1", plugin_, proj_ + "/plugins/libnbthree.so.1"}) {
    EXPECT_NE(depfile.find(library), std::string::npos) << library << " not in " << depfile;
  }
}

TEST_F(PackLibraries, TheDeliverableCarriesTheLibrariesAndRunsWithThem) {
  RunResult const pack = RunPack({"--collect-libs", "--add-lib", plugin_, "--entry", "nbapp",
                                  "--output", scratch_ / "nbapp", proj_ + "/bin"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  // Each carried library must appear in the listing as "f 0755 SIZE NAME", with the size of its
  // source file and the name after its directory; for example, lib/libnbone.so.1 gives
  // libnbone.so.1.
  std::vector<std::string> const listing = Lines(RunPack({"--list", scratch_ / "nbapp"}).out);
  for (std::string const carried :
       {"lib/libnbone.so.1", "lib/libnbtwo.so.1", "plugins/libnbplugin.so.1",
        "plugins/libnbthree.so.1"}) {
    std::string const source = proj_ + "/" + carried;
    std::string const soname = carried.substr(carried.find('/') + 1);
    std::string const line = "f 0755 " + std::to_string(ReadFile(source).size()) + " " + soname;
    EXPECT_NE(std::find(listing.begin(), listing.end(), line), listing.end()) << line;
  }

  // The deliverable is installed at /tmp/apps/nbapp inside the sandbox; when the sandbox cannot be
  // entered on this machine, the test is skipped with the reason it gives.
  nestbox::sandbox::SandboxOptions options;
  options.install.push_back({scratch_ / "nbapp", "/tmp/apps/nbapp", 0755});
  std::string reason;
  std::unique_ptr<nestbox::sandbox::Sandbox> sandbox = nestbox::sandbox::Sandbox::Enter(options, &reason);
  if (!sandbox) GTEST_SKIP() << reason;
  // The fixture's own directories are gone: only what the deliverable
  // carries can satisfy the program.
  RunProgram({"rm", "-rf", proj_});
  nestbox::sandbox::SpawnOptions run;
  run.argv = {"/tmp/apps/nbapp"};
  // The run must succeed using only what the deliverable carries, and it must print the values
  // from libnbone and from the plug-in.
  nestbox::sandbox::Process process = nestbox::sandbox::Process::Spawn(run);
  EXPECT_EQ(process.Wait(), nestbox::sandbox::Outcome::Exited(0)) << process.Stderr();
  EXPECT_EQ(process.Stdout(), "one=3 plugin=30\n");
}

// nestbox_add_deliverable passes COLLECT_LIBS, ADD_LIBS, EXCLUDE_LIBS,
// EXCLUDE, ENV, ENV_PREPEND and ARGS on: this build packed the fixture with
// all of them.
TEST(PackLibrariesWithCMake, TheFunctionCollectsAddsAndExcludes) {
  RunResult const list = RunPack({"--list", NESTBOX_COLLECTING_DELIVERABLE});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> names;
  std::vector<std::string> settings;
  // The prefix "env" matches both env and env-prepend lines; every other line contributes its last
  // space-separated field as a name.
  for (std::string const& line : Lines(list.out)) {
    if (line.starts_with("env") || line.starts_with("arg ")) {
      settings.push_back(line);
    } else {
      names.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  EXPECT_EQ(settings, (std::vector<std::string>{"env NB_DATA={dir}/data", "env NB_BLANK=a b",
                                                "env-prepend PATH={dir}/bin", "arg --from-cmake",
                                                "arg {dir}/input"}));
  // Names are sorted before comparing, so the listing's order does not matter; nbapp appears twice
  // in the listing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "libnbone.so.1", "libnbplugin.so.1",
                                             "libnbtwo.so.1", "nbapp", "nbapp"}));
}

}  // namespace
}  // namespace packtest
