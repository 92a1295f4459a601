// A run killed at any one of its system calls (strace kills it on entry to
// that call) leaves at most what the next run of the same user takes up or
// clears away: that run ends with its application's status and leaves
// nothing of the user behind, neither a directory nor a lock file.

#include <signal.h>


#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

// Fewer than a run of the probe makes however it is placed: a trace this
// short did not trace the run.
constexpr int FEWEST_CALLS = 50;
constexpr char TRACE[] = "/tmp/calls.trace";

// The calls of a traced run that a kill can stop. The exec that starts the
// launcher is under way before strace can stop it; killed there, nothing of
// the launcher has run.
std::vector<TracedCall> KillableCalls(std::string const& trace) {
  std::vector<TracedCall> calls = CallsInTrace(trace);
  std::erase_if(calls, [](TracedCall const& call) { return call.name == "execve"; });
  return calls;
}

class KilledRunTest : public LauncherTest, public ::testing::WithParamInterface<User> {
 protected:
  User RunAs() const override { return GetParam(); }

  // The launcher under strace, and only the launcher: its child, the probe,
  // is not traced.
  Process StartTraced(std::vector<std::string> const& options) {
    std::vector<std::string> wrapper{"/usr/bin/strace", "-qq"};
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    wrapper.push_back("--");
    return Start({.wrapper = wrapper});
  }

  std::vector<std::string> Left() const { return sandbox::ListDir(LauncherDir()); }
};

TEST_P(KilledRunTest, AtEverySystemCallTheNextRunEndsWell) {
#ifdef NESTBOX_SANITIZED
  GTEST_SKIP() << "a sanitized launcher makes thousands of start-up system calls of the "
                  "sanitizer runtime; the release build kills it at each of its own";
#endif
  // Written by the strace process, which runs as the case's user.
  sandbox::WriteFile(TRACE, "", 0666);
  Process traced = StartTraced({"-o", TRACE, "-e", "trace=all"});
  ASSERT_EQ(traced.Wait(), Outcome::Exited(0)) << traced.Stderr();
  ASSERT_TRUE(WaitForGroupToEnd(traced.Pid()));
  std::vector<TracedCall> const calls = KillableCalls(sandbox::ReadFile(TRACE));
  ASSERT_GT(calls.size(), static_cast<std::size_t>(FEWEST_CALLS));
  ASSERT_EQ(Left(), std::vector<std::string>{LAUNCHER_NAME});

  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string const at = "killed at call " + std::to_string(i + 1) + ", " + calls[i].name +
                           " #" + std::to_string(calls[i].occurrence);
    Process killed = StartTraced({"-e", "trace=" + calls[i].name, "-e",
                                  "inject=" + calls[i].name + ":signal=KILL:when=" +
                                      std::to_string(calls[i].occurrence)});
    ASSERT_EQ(killed.Wait(), Outcome::Signaled(SIGKILL)) << at;
    // Whatever the killed run had started must be gone before the next run
    // judges which directory is held.
    ASSERT_TRUE(WaitForGroupToEnd(killed.Pid())) << at;

    Process next = RunToEnd();
    ASSERT_EQ(next.Wait(), Outcome::Exited(0)) << at << ": " << next.Stderr();
    ASSERT_EQ(Left(), std::vector<std::string>{LAUNCHER_NAME}) << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Users, KilledRunTest, ::testing::ValuesIn(USERS_WITH_NAMES),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace nestbox::e2e
