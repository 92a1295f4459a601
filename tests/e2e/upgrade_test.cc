// Working directories carry the identity of the build that filled them: a
// new build never runs an old build's files, a byte-identical one shares
// them, and a deliverable without an identity does not run at all.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builds_fixture.h"
#include "probe_report.h"

namespace nestbox::e2e {
namespace {

class BuildIdentityTest : public BuildsFixture, public ::testing::WithParamInterface<User> {
 protected:
  User RunAs() const override { return GetParam(); }
};

// The two builds differ only in bytes, never in sizes: what verification
// without an identity could not tell apart.
TEST_P(BuildIdentityTest, UpgradeAfterAKeptDirectoryRunsTheNewBuild) {
  ASSERT_EQ(v1Library_.size(), v2Library_.size());
  ASSERT_NE(v1Library_, v2Library_);
  Install(Build::V1);
  Process kept = RunToEnd({.environment = {"NESTBOX_UNTAR=1"}});
  ASSERT_EQ(kept.Wait(), Outcome::Exited(0));
  std::string const record = sandbox::ReadFile(WorkDir() + "/" + RECORD);
  EXPECT_EQ(record, ReadelfRecord(Launcher()));
  EXPECT_EQ(record.size(), 41u) << "a sha1 build-id in hexadecimal and a line end";
  EXPECT_EQ(sandbox::ReadFile(WorkDir() + "/" + LIBRARY), v1Library_);

  Install(Build::V2);
  for (char const* run : {"first", "second"}) {
    SCOPED_TRACE(std::string(run) + " run of the new build");
    Process v2 = RunToEnd();
    EXPECT_EQ(v2.Wait(), Outcome::Exited(0)) << v2.Stderr();
    EXPECT_EQ(Marker(v2), "version 1.2.4");
  }
}

TEST_P(BuildIdentityTest, UpgradeWhileTheOldBuildRunsTakesNothingFromIt) {
  Install(Build::V1);
  Process v1 = StartWaiting("/tmp/go");
  EXPECT_EQ(Marker(v1), "version 1.2.3");
  EXPECT_EQ(EntryRun(v1), Entry(WorkDir()));
  Tree const v1Tree = TreeAt(WorkDir());

  Install(Build::V2);
  Process v2 = RunToEnd();
  EXPECT_EQ(v2.Wait(), Outcome::Exited(0)) << v2.Stderr();
  EXPECT_EQ(Marker(v2), "version 1.2.4");
  EXPECT_NE(EntryRun(v2), Entry(WorkDir()));

  // The old build's directory is as it was, and its run ends as usual.
  EXPECT_EQ(TreeAt(WorkDir()), v1Tree);
  EXPECT_EQ(sandbox::ReadFile(WorkDir() + "/" + LIBRARY), v1Library_);
  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(v1.Wait(), Outcome::Exited(0)) << v1.Stderr();
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

TEST_P(BuildIdentityTest, ByteIdenticalRepackSharesTheRunningDirectory) {
  ASSERT_TRUE(sameBytesRepacked_) << "packing the same tree twice gave other bytes";
  Install(Build::V1);
  Process first = StartWaiting("/tmp/go");
  std::optional<sandbox::FileInfo> const entryBefore = sandbox::Inspect(Entry(WorkDir()));
  ASSERT_TRUE(entryBefore);

  Install(Build::V1_REPACK);
  Process second = RunToEnd();
  EXPECT_EQ(second.Wait(), Outcome::Exited(0)) << second.Stderr();
  EXPECT_EQ(EntryRun(second), Entry(WorkDir()));
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(second.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()},
                    Release(lock, WorkDir(), false)}));
  // Taken up as it was, not written again.
  EXPECT_EQ(sandbox::Inspect(Entry(WorkDir()))->inode, entryBefore->inode);

  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(first.Wait(), Outcome::Exited(0)) << first.Stderr();
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

// What an application does in its own directory (new files and folders, a
// file rewritten in place) leaves the record alone: later runs share it.
TEST_P(BuildIdentityTest, TheApplicationsOwnWritesKeepTheDirectoryShared) {
  Install(Build::V1);
  Process first = StartWaiting("/tmp/go");
  std::string const dir = WorkDir();
  std::string const record = sandbox::ReadFile(dir + "/" + RECORD);
  sandbox::WriteFile(dir + "/app.log", "started\n", 0600);
  GiveToUser(dir + "/app.log");
  for (char const* folder : {"/cache", "/cache/objects"}) {
    Check(::mkdir((dir + folder).c_str(), 0700) == 0, std::string("mkdir ") + folder);
    GiveToUser(dir + folder);
  }
  ReplaceInFile(dir + "/" + LIBRARY, "version 1.2.3", "version 1.2.5");

  Process second = RunToEnd();
  EXPECT_EQ(second.Wait(), Outcome::Exited(0)) << second.Stderr();
  EXPECT_EQ(EntryRun(second), Entry(dir));
  EXPECT_EQ(Marker(second), "version 1.2.5");
  EXPECT_EQ(sandbox::ReadFile(dir + "/" + RECORD), record);

  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(first.Wait(), Outcome::Exited(0)) << first.Stderr();
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

TEST_P(BuildIdentityTest, ADeliverableWithoutIdentityRefusesToRun) {
  Install(Build::NO_IDENTITY);
  ASSERT_EQ(ReadelfRecord(Launcher()), "") << "linked with a build-id after all";
  Process run = RunToEnd();
  EXPECT_EQ(run.Wait(), Outcome::Exited(255));
  EXPECT_EQ(run.Stdout(), "");
  EXPECT_EQ(run.Stderr(), "");
  EXPECT_EQ(LauncherLog(run.Pid()),
            std::vector<std::string>{
                Error("Deliverable has no build identity: link it with -Wl,--build-id=sha1")});
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
  EXPECT_EQ(sandbox::ListDir("/var/tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Users, BuildIdentityTest, ::testing::ValuesIn(USERS_WITH_NAMES),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nestbox::e2e
