// A signal sent to the launcher (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1,
// SIGUSR2, SIGALRM) goes to the running entry once, whoever sent it, a
// timer of the caller's included; the launcher waits on and ends as the
// entry ends. Signals the caller ignored and a terminal's
// signals: caller_signals_test.cc and terminal_test.cc.
//
// The entry can be up and reporting before the launcher, back from fork,
// has recorded its id; a signal in that moment has no child to go to. The
// cases send theirs once the launcher sleeps in its wait for the entry.

#include <signal.h>

#include <tuple>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

struct Forward {
  char const* name;
  int signal;
  char const* signalName;  // as the probe names it
  bool survives;           // the entry goes on after catching it
  char const* probeExit;
  Outcome expected;
};
void PrintTo(Forward const& c, std::ostream* out) { *out << c.name; }

class ForwardTest : public LauncherTest,
                    public ::testing::WithParamInterface<std::tuple<User, Forward>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

TEST_P(ForwardTest, EntryCatchesTheSignalAndTheLauncherEndsWithItsStatus) {
  Forward const& c = std::get<1>(GetParam());
  Process launcher = Start(
      {.environment = {std::string("PROBE_CATCH=") + c.signalName,
                       c.survives ? "PROBE_WAIT=file:/tmp/go" : "PROBE_WAIT=signal",
                       std::string("PROBE_EXIT=") + c.probeExit}});
  ASSERT_TRUE(launcher.WaitForOutput("probe.ready\n")) << launcher.Stderr();
  ASSERT_TRUE(sandbox::WaitUntilWaitingForChild(launcher.Pid()));
  launcher.Signal(c.signal);
  ASSERT_TRUE(launcher.WaitForOutput(std::string("probe.caught=") + c.signalName + "\n"))
      << launcher.Stdout();
  if (c.survives) {
    // Still there, waiting for the entry, rather than ended by the signal.
    EXPECT_TRUE(sandbox::WaitUntilWaitingForChild(launcher.Pid()));
    sandbox::WriteFile("/tmp/go", "");
  }
  EXPECT_EQ(launcher.Wait(), c.expected) << launcher.Stderr();
  EXPECT_EQ(ProbeReport(launcher.Stdout()).All("caught"),
            std::vector<std::string>{c.signalName});

  std::vector<std::string> afterChild;
  if (c.expected != Outcome::Exited(0)) afterChild.push_back(ChildExit(c.expected.value));
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()}, afterChild,
                    Release(lock, WorkDir(), true)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardTest,
    ::testing::Combine(
        ::testing::ValuesIn(USERS_WITH_NAMES),
        ::testing::Values(
            Forward{"TermThenExitZero", SIGTERM, "TERM", false, "0", Outcome::Exited(0)},
            Forward{"IntThenExitFive", SIGINT, "INT", false, "5", Outcome::Exited(5)},
            Forward{"HupSurvivedThenExitThree", SIGHUP, "HUP", true, "3",
                    Outcome::Exited(3)},
            Forward{"QuitSurvived", SIGQUIT, "QUIT", true, "0", Outcome::Exited(0)},
            Forward{"Usr1Survived", SIGUSR1, "USR1", true, "0", Outcome::Exited(0)},
            Forward{"Usr2SurvivedThenExitFour", SIGUSR2, "USR2", true, "4",
                    Outcome::Exited(4)},
            Forward{"AlrmSurvived", SIGALRM, "ALRM", true, "0", Outcome::Exited(0)})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A caller that set an alarm before it started the launcher by exec: the
// timer's SIGALRM comes from the kernel, like a terminal's signals, but to
// the launcher alone. The entry gets it once, as it would run directly. The
// alarm is set far enough ahead for the entry to be running by then.
class CallersAlarmTest : public LauncherTest {};

TEST_F(CallersAlarmTest, ReachesTheEntryOnce) {
  Process launcher = Start({.environment = {"PROBE_CATCH=ALRM", "PROBE_WAIT=signal"},
                            .wrapper = {"/usr/bin/perl", "-e", "alarm 2; exec @ARGV"}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  EXPECT_EQ(ProbeReport(launcher.Stdout()).All("caught"), std::vector<std::string>{"ALRM"});
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()},
                    Release(lock, WorkDir(), true)}));
}

struct Deadly {
  char const* name;
  int signal;
};
void PrintTo(Deadly const& c, std::ostream* out) { *out << c.name; }

class DeadlyForwardTest : public LauncherTest,
                          public ::testing::WithParamInterface<std::tuple<User, Deadly>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

TEST_P(DeadlyForwardTest, EntryDiesOfTheSignalAndTheLauncherEndsWith255) {
  Deadly const& c = std::get<1>(GetParam());
  Process launcher = Start({.environment = {"PROBE_WAIT=file:/tmp/never"}});
  ASSERT_TRUE(launcher.WaitForOutput("probe.ready\n")) << launcher.Stderr();
  // Caught in the launcher, and so back at its default in the entry.
  EXPECT_EQ(ProbeReport(launcher.Stdout()).Get("sighup"), "default");
  ASSERT_TRUE(sandbox::WaitUntilWaitingForChild(launcher.Pid()));
  launcher.Signal(c.signal);
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(255)) << launcher.Stderr();

  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()},
                    Release(lock, WorkDir(), true), {Error("Unable to start executable")}}));
  EXPECT_FALSE(sandbox::Exists(WorkDir()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadlyForwardTest,
    ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                       ::testing::Values(Deadly{"Term", SIGTERM}, Deadly{"Int", SIGINT},
                                         Deadly{"Hup", SIGHUP},
                                         Deadly{"Usr1", SIGUSR1}, Deadly{"Alrm", SIGALRM})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace nestbox::e2e
