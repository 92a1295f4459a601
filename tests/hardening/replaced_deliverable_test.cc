// A deliverable replaced while a run of it is under way (an upgrade, a
// copy over it): the run goes on with the path it started with, for its
// names and for the application's NESTBOX_PATH, never with the " (deleted)"
// name that its executable's link gains.

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "hardening_test.h"

namespace nestbox::hardening {
namespace {

class ReplacedDeliverableTest : public HardeningTest,
                                public ::testing::WithParamInterface<Parties> {
 protected:
  Parties CaseParties() const override { return GetParam(); }
  // The victim's own directory, so that the victim can replace the file.
  Layout CaseLayout() const override { return {.launcherDirMode = 0755}; }
};

TEST_P(ReplacedDeliverableTest, TheRunKeepsThePathItStartedWith) {
  size_t const mark = LogMark();
  // Held right after its first mkdir, after its start and before its
  // application's.
  Process strace = Start({.strace = {"-e", "trace=mkdir", "-e",
                                     std::string("inject=mkdir") + HOLD_AFTER_CALL}});
  pid_t const launcher = TracedLauncher(strace);
  ASSERT_GT(launcher, 0);
  ASSERT_EQ(WaitForHeldProcess(launcher), launcher) << strace.Stderr();
  Shell(Victim(), "cp " + Quoted(Launcher()) + " " + Quoted(Launcher() + ".new") + "\nmv -f " +
                      Quoted(Launcher() + ".new") + " " + Quoted(Launcher()));
  // The fault that the run must not fall into is now there to fall into.
  char target[4096] = {};
  std::string const exe = "/proc/" + std::to_string(launcher) + "/exe";
  ASSERT_GT(::readlink(exe.c_str(), target, sizeof target - 1), 0);
  ASSERT_EQ(std::string(target), Launcher() + " (deleted)");
  LetGo(launcher);

  EXPECT_EQ(strace.Wait(), Outcome::Exited(0)) << strace.Stderr();
  EXPECT_EQ(ProbeValue(strace.Stdout(), "env.NESTBOX_PATH"), Launcher());
  std::string const lock = LockFile(APP_DIR);
  std::string const used = WorkDir(APP_DIR);
  EXPECT_EQ(ProbeValue(strace.Stdout(), "argv[0]"), Entry(used));
  EXPECT_EQ(LogSince(mark),
            Concat({Placement(lock, used), {OpenSslSkipped()}, Release(lock, used, true)}));
  EXPECT_EQ(sandbox::ListDir(APP_DIR), std::vector<std::string>{"Probe"});
}

INSTANTIATE_TEST_SUITE_P(Victims, ReplacedDeliverableTest,
                         ::testing::ValuesIn(VICTIMS_AND_ATTACKERS),
                         [](auto const& info) { return NameOf(info.param); });

}  // namespace
}  // namespace nestbox::hardening
