// A run killed at any one of its system calls (strace kills it on entry to
// the Nth) leaves at most what the next run of the same user takes up or
// clears away: that run ends with its application's status and leaves
// nothing of the user behind, neither a directory nor a lock file.

#include <signal.h>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

// Far more system calls than a run of the probe makes; reaching it means
// that the kills never took.
constexpr int CALL_LIMIT = 3000;
// Fewer than a run of the probe makes however it is placed: a run that
// completes before this number was never killed by the injection.
constexpr int FEWEST_CALLS = 50;

class KilledRunTest : public LauncherTest, public ::testing::WithParamInterface<User> {
 protected:
  User RunAs() const override { return GetParam(); }

  // The launcher under strace, which kills it (and only it: its child, the
  // probe, is not traced) on entry to its system call number `call`.
  Process StartKilledAt(int call) {
    return Start({.wrapper = {"/usr/bin/strace", "-qq", "-e", "trace=all", "-e",
                              "inject=all:signal=KILL:when=" + std::to_string(call), "--"}});
  }

  bool NothingOfTheUserLeft() const {
    std::vector<std::string> const left = sandbox::ListDir(LauncherDir());
    return left == std::vector<std::string>{LAUNCHER_NAME};
  }
};

TEST_P(KilledRunTest, AtEverySystemCallTheNextRunEndsWell) {
  int call = 1;
  for (;; ++call) {
    ASSERT_LT(call, CALL_LIMIT) << "the injected kill never took";
    Process killed = StartKilledAt(call);
    Outcome const outcome = killed.Wait();
    // Whatever the killed run had started must be gone before the next run
    // judges which directory is held.
    ASSERT_TRUE(WaitForGroupToEnd(killed.Pid())) << "killed at call " << call;
    bool const completed = outcome == Outcome::Exited(0);
    if (!completed) {
      ASSERT_EQ(outcome, Outcome::Signaled(SIGKILL)) << "killed at call " << call;
    }

    Process next = RunToEnd();
    ASSERT_EQ(next.Wait(), Outcome::Exited(0))
        << "after a kill at call " << call << ": " << next.Stderr();
    ASSERT_TRUE(NothingOfTheUserLeft())
        << "after a kill at call " << call << ": "
        << ::testing::PrintToString(sandbox::ListDir(LauncherDir()));
    if (completed) break;
  }
  EXPECT_GT(call, FEWEST_CALLS) << "a run completed although it was to be killed";
}

INSTANTIATE_TEST_SUITE_P(Users, KilledRunTest, ::testing::ValuesIn(USERS_WITH_NAMES),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace nestbox::e2e
