// Real application trees of this machine carried as they are, with their
// symbolic links and times, and run where the library directory holds only
// the C library family and the host's own copy of the program is hidden:
// git with its helper directory of links, Python with its compiled modules.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "c_library_only.h"
#include "pack_test_support.h"
#include "sandbox/sandbox.h"

namespace packtest {
namespace {

constexpr char GIT_CORE[] = "/usr/lib/git-core";
constexpr char INSTALLED[] = "/tmp/apps/program";

void SkipUnlessInstalled(std::vector<std::string> const& needs) {
  for (std::string const& need : needs) {
    if (::access(need.c_str(), R_OK) != 0) GTEST_SKIP() << need << " is not installed";
  }
}

RunResult MustRun(std::vector<std::string> const& argv, RunOptions const& options = {}) {
  RunResult result = RunProgram(argv, options);
  EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.err;
  return result;
}

// A run of the installed deliverable inside the machine.
nestbox::sandbox::Process RunInstalled(std::vector<std::string> const& arguments) {
  nestbox::sandbox::SpawnOptions run;
  run.argv = {INSTALLED};
  run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
  return nestbox::sandbox::Process::Spawn(run);
}

// git's helpers in git-core are 140 links to one 3.7 MB program; as copies
// they made a 534 MiB deliverable. `git clone file://` runs the helper
// git-upload-pack, so it fails when the links are missing.
TEST(PackRealTrees, GitWithItsHelperLinksStaysSmallAndClonesAsTheSystemsDoes) {
#ifdef NESTBOX_SANITIZED
  GTEST_SKIP() << "a sanitized launcher needs the sanitizer runtimes, which this machine lacks by design";
#endif
  SkipUnlessInstalled({"/usr/bin/git", std::string(GIT_CORE) + "/git"});
  ScratchDir const scratch;
  // The repository, and what the system's git says of it.
  std::string const repo = scratch / "repo";
  std::vector<std::string> const git = {"git", "-c", "user.name=nestbox", "-c",
                                        "user.email=nestbox@example.org", "-C", repo};
  MustRun({"git", "init", "-q", repo});
  WriteFile(repo + "/file.txt", "one\ntwo\n");
  MustRun({git[0], git[1], git[2], git[3], git[4], git[5], git[6], "add", "file.txt"});
  MustRun({git[0], git[1], git[2], git[3], git[4], git[5], git[6], "commit", "-qm", "first"});
  WriteFile(repo + "/file.txt", "one\nthree\n");
  MustRun({git[0], git[1], git[2], git[3], git[4], git[5], git[6], "commit", "-qam", "second"});
  std::string const log = MustRun({"git", "-C", repo, "log", "--format=%H %s"}).out;
  std::string const diff = MustRun({"git", "-C", repo, "diff", "HEAD~1", "HEAD"}).out;
  MustRun({"git", "-C", repo, "bundle", "create", "-q", scratch / "repo.bundle", "--all"});

  // git-core as it is, behind a one-line wrapper that names it.
  std::string const app = scratch / "app";
  MakeDir(app);
  MustRun({"cp", "-a", GIT_CORE, app + "/git-core"});
  WriteFile(app + "/git", "#!/bin/sh\nGIT_EXEC_PATH=\"${0%/*}/git-core\" exec \"${0%/*}/git-core/git\" \"$@\"\n",
            0755);
  ASSERT_EQ(RunPack({"--collect-libs", "--entry", "git", "--output", scratch / "git", app}).status, 0);
  RunResult const list = RunPack({"--list", scratch / "git"});
  EXPECT_NE(list.out.find("\nl git-core/git-upload-pack -> git\n"), std::string::npos) << list.out;

  // The same tree without its links.
  MustRun({"cp", "-a", app, scratch / "unlinked"});
  MustRun({"find", scratch / "unlinked", "-type", "l", "-delete"});
  ASSERT_EQ(RunPack({"--collect-libs", "--entry", "git", "--output", scratch / "git-unlinked",
                     scratch / "unlinked"})
                .status,
            0);
  std::size_t const linked = ReadFile(scratch / "git").size();
  std::size_t const unlinked = ReadFile(scratch / "git-unlinked").size();
  EXPECT_LE(linked * 10, unlinked * 12) << linked << " bytes against " << unlinked;

  CLibraryOnlyOptions options;
  options.install = {{scratch / "git", INSTALLED, 0755}, {scratch / "repo.bundle", "/tmp/apps/repo.bundle", 0644}};
  options.hidden = {"/usr/bin/git", GIT_CORE};
  std::string reason;
  std::unique_ptr<CLibraryOnlyMachine> const machine =
      CLibraryOnlyMachine::Enter(scratch.path(), options, &reason);
  if (!machine) GTEST_SKIP() << reason;
  // The machine is what it should be: no git of the host to be found.
  EXPECT_NE(::access((std::string(GIT_CORE) + "/git").c_str(), F_OK), 0);
  EXPECT_NE(::access("/usr/bin/git", X_OK), 0);

  struct Step {
    std::vector<std::string> arguments;
    std::string expected;
  };
  Step const steps[] = {
      {{"clone", "-q", "/tmp/apps/repo.bundle", "/tmp/apps/source"}, ""},
      {{"clone", "-q", "file:///tmp/apps/source", "/tmp/apps/clone"}, ""},
      {{"-C", "/tmp/apps/clone", "log", "--format=%H %s"}, log},
      {{"-C", "/tmp/apps/clone", "diff", "HEAD~1", "HEAD"}, diff},
  };
  for (Step const& step : steps) {
    SCOPED_TRACE(step.arguments[0] + " " + step.arguments[1]);
    nestbox::sandbox::Process process = RunInstalled(step.arguments);
    EXPECT_EQ(process.Wait(), nestbox::sandbox::Outcome::Exited(0)) << process.Stderr();
    EXPECT_EQ(process.Stdout(), step.expected);
  }
}

// Python's compiled modules record their source's time: carried with the
// times of the tree, they are used as they are, and nothing is compiled or
// written into the working directory.
TEST(PackRealTrees, PythonUsesItsCompiledModulesAsTheyAre) {
#ifdef NESTBOX_SANITIZED
  GTEST_SKIP() << "a sanitized launcher needs the sanitizer runtimes, which this machine lacks by design";
#endif
  SkipUnlessInstalled({"/usr/bin/python3.11", "/usr/lib/python3.11/json/__pycache__"});
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app);
  MakeDir(app + "/bin");
  MakeDir(app + "/lib");
  MustRun({"cp", "-a", "/usr/bin/python3.11", app + "/bin/"});
  ASSERT_EQ(::symlink("python3.11", (app + "/bin/python3").c_str()), 0);
  MustRun({"cp", "-a", "/usr/lib/python3.11", app + "/lib/"});
  RunResult const pack = RunPack({"--collect-libs", "--entry", "bin/python3", "--output",
                                  scratch / "python", "--exclude", "test", "--exclude", "idlelib",
                                  "--exclude", "tkinter", "--exclude", "turtledemo", "--exclude",
                                  "ensurepip", "--exclude", "lib2to3", "--exclude",
                                  "config-3.11-*", app});
  ASSERT_EQ(pack.status, 0) << pack.err;

  CLibraryOnlyOptions options;
  options.install = {{scratch / "python", INSTALLED, 0755}};
  options.hidden = {"/usr/bin/python3.11", "/usr/lib/python3.11"};
  std::string reason;
  std::unique_ptr<CLibraryOnlyMachine> const machine =
      CLibraryOnlyMachine::Enter(scratch.path(), options, &reason);
  if (!machine) GTEST_SKIP() << reason;
  EXPECT_NE(::access("/usr/lib/python3.11/os.py", F_OK), 0);

  nestbox::sandbox::Process process = RunInstalled({"-v", "-c", "import json, decimal"});
  EXPECT_EQ(process.Wait(), nestbox::sandbox::Outcome::Exited(0)) << process.Stderr();
  std::string const verbose = process.Stderr();
  EXPECT_NE(verbose.find("code object from '/tmp/apps/program.data/lib/python3.11/json/__pycache__/"
                         "__init__.cpython-311.pyc'"),
            std::string::npos)
      << verbose;
  EXPECT_NE(verbose.find("decimal.cpython-311.pyc'"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("bytecode is stale"), std::string::npos) << verbose;
  // What Python says when it writes a compiled module, or fails to.
  EXPECT_EQ(verbose.find("# created '"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("# could not create"), std::string::npos) << verbose;
}

}  // namespace
}  // namespace packtest
