// A terminal signals its whole foreground process group: a ^C typed there
// reaches the launcher and the entry both, and the launcher must not send
// its copy on. A signal sent to the launcher alone still reaches the entry,
// once.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "launcher_test.h"
#include "support/unique_fd.h"

namespace nestbox::e2e {
namespace {

class TerminalTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    if (IsSkipped()) return;
    // A terminal of the sandbox's own: a private devpts instance on its /dev,
    // so that not even a pseudo-terminal of the host's is made.
    if (::mkdir("/dev/pts", 0755) != 0 ||
        ::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=0620") != 0) {
      throw std::system_error(errno, std::generic_category(), "mount devpts");
    }
    master_.reset(::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_) throw std::system_error(errno, std::generic_category(), "open ptmx");
    if (::unlockpt(master_.get()) != 0) {
      throw std::system_error(errno, std::generic_category(), "unlockpt");
    }
    slave_.reset(::open(::ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) throw std::system_error(errno, std::generic_category(), "open pts");
    termios settings{};
    if (::tcgetattr(slave_.get(), &settings) != 0 || (settings.c_lflag & ISIG) == 0) {
      GTEST_SKIP() << "the pseudo-terminal does not turn ^C into SIGINT";
    }
    interrupt_ = static_cast<char>(settings.c_cc[VINTR]);
  }

  // As a user types it: the terminal sends SIGINT to its foreground group.
  void TypeInterrupt() {
    ASSERT_EQ(::write(master_.get(), &interrupt_, 1), 1) << std::strerror(errno);
  }

  UniqueFd master_;
  UniqueFd slave_;
  char interrupt_ = 3;
};

long Count(std::vector<std::string> const& caught, std::string const& name) {
  return std::count(caught.begin(), caught.end(), name);
}

// USR1 and USR2 sent to the launcher serve as markers: the launcher forwards
// what it receives in order, and the entry takes pending signals lowest
// number first, so once it reports a marker, any copy of SIGINT that the
// launcher sent before it has been counted too. A second copy that comes
// while the first is still pending merges with it, which can hide a double
// delivery in one round, so there are several.
TEST_F(TerminalTest, ControlCReachesTheEntryOnceAndAKillOfTheLauncherOnce) {
  constexpr int ROUNDS = 20;
  Process launcher = Start({.environment = {"PROBE_CATCH=INT,USR1,USR2",
                                            "PROBE_WAIT=file:/tmp/go"},
                            .controllingTerminal = slave_.get()});
  ASSERT_TRUE(launcher.WaitForOutput("probe.ready\n")) << launcher.Stderr();
  ASSERT_TRUE(sandbox::WaitUntilWaitingForChild(launcher.Pid()));
  ASSERT_EQ(::tcgetpgrp(master_.get()), launcher.Pid()) << "the launcher is not in the foreground";
  // Job control acts on both together.
  EXPECT_EQ(ProbeReport(launcher.Stdout()).Get("pgid"), std::to_string(launcher.Pid()));

  std::vector<std::string> expected;

  for (int round = 0; round < ROUNDS; ++round) {
    // The terminal signals from its own work queue, after the write.
    TypeInterrupt();
    expected.push_back("INT");
    ASSERT_TRUE(launcher.WaitForOutputCount("probe.caught=INT\n", round + 1))
        << launcher.Stdout();
    launcher.Signal(SIGUSR1);
    expected.push_back("USR1");
    ASSERT_TRUE(launcher.WaitForOutputCount("probe.caught=USR1\n", round + 1)) << launcher.Stdout();
    EXPECT_EQ(Count(ProbeReport(launcher.Stdout()).All("caught"), "INT"), round + 1)
        << "round " << round << ":\n" << launcher.Stdout();
  }
  launcher.Signal(SIGINT);
  expected.push_back("INT");
  ASSERT_TRUE(launcher.WaitForOutputCount("probe.caught=INT\n", ROUNDS + 1))
      << launcher.Stdout();
  launcher.Signal(SIGUSR2);
  expected.push_back("USR2");
  ASSERT_TRUE(launcher.WaitForOutput("probe.caught=USR2\n")) << launcher.Stdout();
  EXPECT_EQ(Count(ProbeReport(launcher.Stdout()).All("caught"), "INT"), ROUNDS + 1)
      << launcher.Stdout();

  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  EXPECT_EQ(ProbeReport(launcher.Stdout()).All("caught"), expected);
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()},
                    Release(lock, WorkDir(), true)}));
}

// The launcher leads its session here, as under a terminal emulator's -e or
// setsid: a hangup of the terminal signals it alone, so it passes it on.
TEST_F(TerminalTest, HangupOfTheTerminalReachesTheEntryOnceThroughASessionLeader) {
  Process launcher = Start({.environment = {"PROBE_CATCH=HUP,USR1", "PROBE_WAIT=file:/tmp/go"},
                            .controllingTerminal = slave_.get()});
  ASSERT_TRUE(launcher.WaitForOutput("probe.ready\n")) << launcher.Stderr();
  ASSERT_TRUE(sandbox::WaitUntilWaitingForChild(launcher.Pid()));

  master_.reset();  // the far end goes away, as when a terminal window closes
  ASSERT_TRUE(launcher.WaitForOutput("probe.caught=HUP\n")) << launcher.Stdout();
  launcher.Signal(SIGUSR1);
  ASSERT_TRUE(launcher.WaitForOutput("probe.caught=USR1\n")) << launcher.Stdout();
  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  EXPECT_EQ(ProbeReport(launcher.Stdout()).All("caught"),
            (std::vector<std::string>{"HUP", "USR1"}));
}

}  // namespace
}  // namespace nestbox::e2e
