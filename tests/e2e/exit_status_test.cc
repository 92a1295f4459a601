// How a single run ends: the launcher's status, its log entries, and the
// working directory and lock file left behind (none).

#include <signal.h>

#include <tuple>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

struct Ending {
  char const* name;
  char const* probeExit;  // PROBE_EXIT
  Outcome expected;
  // The run loop's own entries: after the child ends, and after the release.
  std::vector<std::string> beforeRelease;
  std::vector<std::string> afterRelease;
};
void PrintTo(Ending const& c, std::ostream* out) { *out << c.name; }

class ExitStatusTest : public LauncherTest,
                       public ::testing::WithParamInterface<std::tuple<User, Ending>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

TEST_P(ExitStatusTest, LauncherEndsLikeItsEntryAndErasesTheWorkingDirectory) {
  Ending const& c = std::get<1>(GetParam());
  Process launcher = RunToEnd({.environment = {std::string("PROBE_EXIT=") + c.probeExit}});
  EXPECT_EQ(launcher.Wait(), c.expected) << launcher.Stderr();
  // Run once, whatever the status: only a refused exec tries another place.
  EXPECT_EQ(ProbeReport(launcher.Stdout()).All("ready").size(), 1u) << launcher.Stdout();

  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()}, c.beforeRelease,
                    Release(lock, WorkDir(), true), c.afterRelease}));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
  EXPECT_EQ(sandbox::ListDir("/var/tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatusTest,
    ::testing::Combine(
        ::testing::ValuesIn(USERS_WITH_NAMES),
        ::testing::Values(
            Ending{"Zero", "0", Outcome::Exited(0), {}, {}},
            Ending{"Seven", "7", Outcome::Exited(7), {ChildExit(7)}, {}},
            Ending{"OwnTwoFiftyFive", "255", Outcome::Exited(255), {ChildExit(255)}, {}},
            // The statuses that a failed exec also gives the child.
            Ending{"OwnTwoFiftyThree", "253", Outcome::Exited(253), {ChildExit(253)}, {}},
            Ending{"OwnTwoFiftyFour", "254", Outcome::Exited(254), {ChildExit(254)}, {}},
            Ending{"KilledBySignal", "signal:KILL", Outcome::Exited(255), {},
                   {Error("Unable to start executable")}},
            Ending{"Aborted", "signal:ABRT", Outcome::Exited(255), {},
                   {Error("Unable to start executable")}})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

class NoPasswordEntryTest : public LauncherTest {
 protected:
  User RunAs() const override { return NO_PASSWORD_ENTRY; }
};

// A uid without a password entry (a container's arbitrary uid) runs: its
// names carry the number, and the run ends as its application does.
TEST_F(NoPasswordEntryTest, RunsUnderItsNumericUid) {
  Process launcher = RunToEnd({.environment = {"PROBE_EXIT=7"}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(7));
  std::string const workDir = LauncherDir() + "/" + LAUNCHER_NAME + ".data_4242";
  std::string const lockFile = LauncherDir() + "/" + LAUNCHER_NAME + ".lock_4242";
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lockFile, workDir), {OpenSslSkipped(), ChildExit(7)},
                    Release(lockFile, workDir, true)}));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

}  // namespace
}  // namespace nestbox::e2e
