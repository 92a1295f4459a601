// What the application leaves running keeps its working directory, and the
// descriptor that holds it never stands in for a standard stream.

#include <sys/file.h>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

// The helper waits until GO exists, then leaves what it read in HELPER_READ, which is compared
// with note.txt.
constexpr char GO[] = "/tmp/go";
constexpr char HELPER_READ[] = "/tmp/helper-read";

// Each test runs once for each user in USERS_WITH_NAMES; RunAs hands that parameter to the
// fixture.
class BackgroundTest : public LauncherTest, public ::testing::WithParamInterface<User> {
 protected:
  User RunAs() const override { return GetParam(); }
};

TEST_P(BackgroundTest, AHelperThatOutlivesTheLauncherStillReadsItsFiles) {
  std::string const lock = LockFile(LauncherDir());
  std::string const used = WorkDir();
  Process launcher =
      RunToEnd({.environment = {std::string("PROBE_HELPER=") + GO + ":" + HELPER_READ}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  // Release gets false here and true below: the directory stays while the helper lives on, and the
  // next run erases it.
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, used), {OpenSslSkipped()}, Release(lock, used, false)}));
  EXPECT_FALSE(CanLock(used, LOCK_EX)) << "nothing holds the kept directory";
  // Read now, before the helper is released, so that it can be compared with what the helper reads
  // later.
  std::string const note = sandbox::ReadFile(used + "/share/probe/note.txt");

  sandbox::WriteFile(GO, "");
  // The helper outlives the launcher, so the wait is on the launcher's whole process group and not
  // on the launcher alone.
  ASSERT_TRUE(WaitForGroupToEnd(launcher.Pid())) << "the helper does not end";
  EXPECT_EQ(sandbox::ReadFile(HELPER_READ), note);

  // With the helper gone, the next run that leaves erases the directory.
  Process next = RunToEnd();
  EXPECT_EQ(next.Wait(), Outcome::Exited(0)) << next.Stderr();
  EXPECT_EQ(LauncherLog(next.Pid()),
            Concat({Placement(lock, used), {OpenSslSkipped()}, Release(lock, used, true)}));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

TEST_P(BackgroundTest, StandardStreamsClosedAtStartStayClosedForTheApplication) {
  constexpr char REPORT[] = "/tmp/report";
  // The shell closes descriptors 0, 1 and 2, then execs the launcher, which starts with no
  // standard streams; "sh" fills $0 for the arguments after it.
  Process launcher = RunToEnd({.environment = {std::string("PROBE_REPORT=") + REPORT},
                               .wrapper = {"/bin/sh", "-c", "exec 0<&- 1>&- 2>&- \"$@\"",
                                           "sh"}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0));

  ProbeReport const report(sandbox::ReadFile(REPORT));
  for (char const* stream : {"std.0", "std.1", "std.2"}) {
    EXPECT_EQ(report.Get(stream), "closed") << stream;
  }
  // Exactly one open descriptor, leading to the working directory: with 0 to 2 closed it would get
  // the lowest free number, yet those still read as closed above.
  EXPECT_EQ(report.DescriptorTargets(), std::vector<std::string>{WorkDir()});
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(launcher.Pid()), Concat({Placement(lock, WorkDir()), {OpenSslSkipped()},
                                                 Release(lock, WorkDir(), true)}));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

// Each instance is named after the user's name field.
INSTANTIATE_TEST_SUITE_P(Users, BackgroundTest, ::testing::ValuesIn(USERS_WITH_NAMES),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace nestbox::e2e
