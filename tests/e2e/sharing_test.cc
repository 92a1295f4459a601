// Runs that share one working directory, and a left-over directory that a
// later run reuses only when it still verifies.

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <tuple>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

// Each entry of endOrder is a run index, and the size of endOrder is how many runs start. The
// indices 0 to size-1 should each appear once. For example, {1, 0, 2} starts three runs, then lets
// run 1 end, then run 0, then run 2.
struct Sharing {
  char const* name;
  std::vector<int> endOrder;  // which run ends first, second, ...
};
void PrintTo(Sharing const& c, std::ostream* out) { *out << c.name; }

class SharingTest : public LauncherTest,
                    public ::testing::WithParamInterface<std::tuple<User, Sharing>> {
 protected:
  // The user half of the tuple is the one handed to LauncherTest as RunAs.
  User RunAs() const override { return std::get<0>(GetParam()); }
};

TEST_P(SharingTest, OnlyTheLastRunToEndErasesTheSharedDirectory) {
  Sharing const& c = std::get<1>(GetParam());
  std::vector<Process> launchers;
  // Each run gets its own go file and is held at probe.ready before the next one starts, so all
  // the runs are alive together.
  for (size_t i = 0; i < c.endOrder.size(); ++i) {
    launchers.push_back(Start({.environment = {"PROBE_WAIT=file:/tmp/go-" + std::to_string(i)}}));
    ASSERT_TRUE(launchers.back().WaitForOutput("probe.ready\n")) << launchers.back().Stderr();
    // Every run reports the entry under the same WorkDir, so no later attempt name is used while
    // the directory is shared.
    EXPECT_EQ(ProbeReport(launchers.back().Stdout()).Get("argv[0]"), Entry(WorkDir()));
  }
  // In use: a cleaner that asks for the directory exclusively is refused.
  EXPECT_FALSE(CanLock(WorkDir(), LOCK_EX));

  // All the runs share LauncherDir, so one lock file path serves every run's expected log.
  std::string const lock = LockFile(LauncherDir());
  for (size_t k = 0; k < c.endOrder.size(); ++k) {
    int const i = c.endOrder[k];
    // last follows position in endOrder, not the highest index. For {1, 0, 2}, only run 2 (k = 2)
    // is expected to erase; runs 1 and 0 release without erasing.
    bool const last = k + 1 == c.endOrder.size();
    SCOPED_TRACE("run " + std::to_string(i) + (last ? ", the last to end" : ""));
    // Writing this run's go file lets its probe finish, so only this run ends here.
    sandbox::WriteFile("/tmp/go-" + std::to_string(i), "");
    EXPECT_EQ(launchers[i].Wait(), Outcome::Exited(0)) << launchers[i].Stderr();
    EXPECT_EQ(LauncherLog(launchers[i].Pid()),
              Concat({Placement(lock, WorkDir()), {OpenSslSkipped()},
                      Release(lock, WorkDir(), last)}));
    // The directory must outlive every run that ends before the last, and be gone after the last.
    EXPECT_EQ(sandbox::Exists(WorkDir()), !last);
  }
  // Nothing but the launcher is left: no attempt directory remains.
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharingTest,
    ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                       ::testing::Values(Sharing{"FirstStartedEndsFirst", {0, 1}},
                                         Sharing{"LastStartedEndsFirst", {1, 0}},
                                         Sharing{"ThreeRunsMiddleEndsFirst", {1, 0, 2}})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A failing damage step throws with errno, so the case stops instead of testing a directory that
// was never damaged.
void Check(int result, std::string const& what) {
  if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

// What the next run makes of the damaged directory.
enum class Fate {
  REUSED,       // it verifies and is used as it is
  RECLAIMED,    // ours, private and unheld: erased and filled again in place
  PASSED_OVER,  // passed over before verification
};

// apply alters the kept extraction at the given path. needsOtherUsers marks cases that are skipped
// where the sandbox cannot switch users.
struct Damage {
  char const* name;
  std::function<void(std::string const& dir)> apply;
  Fate fate;
  bool needsOtherUsers;
};
void PrintTo(Damage const& c, std::ostream* out) { *out << c.name; }

class LeftOverTest : public LauncherTest,
                     public ::testing::WithParamInterface<std::tuple<User, Damage>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

// An extract-only run leaves the directory behind; the next run verifies
// it. One that fails verification is reclaimed in place when it is still
// private to the user, else passed over to the next attempt number and left
// alone.
TEST_P(LeftOverTest, ADirectoryThatFailsVerificationIsReclaimedOrLeftAlone) {
  Damage const& c = std::get<1>(GetParam());
  if (c.needsOtherUsers && !sandbox_->CanSwitchUsers()) {
    GTEST_SKIP() << sandbox::Sandbox::NoUserSwitchReason();
  }
  // An extract-only run leaves the directory at attempt 0, which apply then damages.
  Process extract = RunToEnd({.environment = {"NESTBOX_UNTAR=1"}});
  ASSERT_EQ(extract.Wait(), Outcome::Exited(0));
  std::string const leftOver = WorkDir(LauncherDir(), 0);
  c.apply(leftOver);
  // Both snapshots are taken after the damage and before the next run, for the passed-over
  // comparison.
  Tree const damaged = TreeAt(leftOver);
  sandbox::FileInfo const top = *sandbox::Inspect(leftOver);

  Process launcher = RunToEnd();
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  bool const passedOver = c.fate == Fate::PASSED_OVER;
  // Only a passed-over directory sends the run to attempt 1. Reused and reclaimed directories are
  // used in place at attempt 0.
  std::string const used = passedOver ? WorkDir(LauncherDir(), 1) : leftOver;
  EXPECT_EQ(ProbeReport(launcher.Stdout()).Get("argv[0]"), Entry(used));

  std::string const lock = LockFile(LauncherDir());
  std::vector<std::string> placement = Placement(lock, used);
  // The failed placement at attempt 0 is logged ahead of the placement at attempt 1.
  if (c.fate == Fate::PASSED_OVER) placement = Concat({FailedPlacement(lock), placement});
  if (c.fate == Fate::RECLAIMED) {
    // The erase line goes just before the placement's final line.
    placement.insert(placement.end() - 1, "info: Erasing contents at " + leftOver);
  }
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({placement, {OpenSslSkipped()}, Release(lock, used, true)}));
  // The run releases with erasing, so even a reclaimed directory at attempt 0 is gone afterwards.
  EXPECT_FALSE(sandbox::Exists(used));
  if (passedOver) {
    // The passed-over directory's tree, mode and owner must match the damaged snapshot. Its inode
    // is not compared.
    EXPECT_EQ(TreeAt(leftOver), damaged);
    sandbox::FileInfo const after = *sandbox::Inspect(leftOver);
    EXPECT_EQ(after.permissions, top.permissions);
    EXPECT_EQ(after.owner, top.owner);
  }
}

// Group bits on the top directory lead to PASSED_OVER, while the same bits deeper in the tree lead
// to RECLAIMED. The chown to 4242 needs user switching, hence needsOtherUsers.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeftOverTest,
    ::testing::Combine(
        ::testing::ValuesIn(USERS_WITH_NAMES),
        ::testing::Values(
            Damage{"Untouched", [](std::string const&) {}, Fate::REUSED, false},
            Damage{"TruncatedEntry",
                   [](std::string const& dir) { Check(::truncate((dir + "/probe").c_str(), 100), "truncate"); },
                   Fate::RECLAIMED, false},
            Damage{"MissingNestedFile",
                   [](std::string const& dir) { Check(::unlink((dir + "/share/probe/note.txt").c_str()), "unlink"); },
                   Fate::RECLAIMED, false},
            Damage{"GroupBitsOnNestedFile",
                   [](std::string const& dir) { Check(::chmod((dir + "/share/probe/note.txt").c_str(), 0640), "chmod"); },
                   Fate::RECLAIMED, false},
            Damage{"GroupBitsOnNestedDirectory",
                   [](std::string const& dir) { Check(::chmod((dir + "/share").c_str(), 0750), "chmod"); },
                   Fate::RECLAIMED, false},
            Damage{"GroupBitsOnTheDirectory",
                   [](std::string const& dir) { Check(::chmod(dir.c_str(), 0750), "chmod"); },
                   Fate::PASSED_OVER, false},
            Damage{"OwnedByAnotherUser",
                   [](std::string const& dir) { Check(::chown(dir.c_str(), 4242, 4242), "chown"); },
                   Fate::PASSED_OVER, true})),
    [](auto const& info) {
      // Test names join the user's name and the damage name.
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace nestbox::e2e
