// The caller's umask belongs to the application; the launcher makes its own
// files with a private mask whatever the caller set. A restrictive umask
// (0277, 0377) once left a lock file that no later run could open, and 0177
// directories the extraction could not enter.

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <tuple>

#include "launcher_test.h"
#include "probe_report.h"

namespace nestbox::e2e {
namespace {

// The Umask line of a process's status, as the kernel prints it.
std::string UmaskOf(std::string const& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "";
}

std::vector<std::string> WithUmask(char const* mask) {
  return {"/bin/sh", "-c", std::string("umask ") + mask + "; exec \"$@\"", "sh"};
}

class UmaskTest : public LauncherTest,
                  public ::testing::WithParamInterface<std::tuple<User, char const*>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

// Concurrent runs share the directory as under any umask, and each
// application gets the caller's mask.
TEST_P(UmaskTest, ConcurrentRunsEndWithTheirStatusAndTheApplicationGetsTheMask) {
  char const* const mask = std::get<1>(GetParam());
  constexpr int RUNS = 8;
  std::vector<Process> launchers;
  for (int i = 0; i < RUNS; ++i) {
    launchers.push_back(Start({.environment = {"PROBE_WAIT=file:/tmp/go", "PROBE_EXIT=7"},
                               .wrapper = WithUmask(mask)}));
  }
  for (Process& launcher : launchers) {
    ASSERT_TRUE(launcher.WaitForOutput("probe.ready\n")) << launcher.Stderr();
    std::string const pid = ProbeReport(launcher.Stdout()).Get("pid").value_or("");
    EXPECT_EQ(UmaskOf(pid), mask);
  }
  sandbox::WriteFile("/tmp/go", "");
  for (Process& launcher : launchers) {
    EXPECT_EQ(launcher.Wait(), Outcome::Exited(7)) << launcher.Stderr();
  }
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

INSTANTIATE_TEST_SUITE_P(Masks, UmaskTest,
                         ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                                            ::testing::Values("0177", "0277", "0377")),
                         [](auto const& info) {
                           return std::string(std::get<0>(info.param).name) + "Umask" +
                                  std::get<1>(info.param);
                         });

class StaleLockFileTest : public LauncherTest {
 protected:
  User RunAs() const override { return NOBODY; }
};

// A lock file of the user's that an older run left without the owner's
// write bit: repaired, said so, and the run goes on there.
TEST_F(StaleLockFileTest, AModeThatKeepsUsOutIsRepaired) {
  std::string const lock = LockFile(LauncherDir());
  sandbox::WriteFile(lock, "", 0400);
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  Process launcher = RunToEnd();
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  std::vector<std::string> const log = LauncherLog(launcher.Pid());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "info: Lock file " + lock +
                        " had mode 0400, which does not let us open it; made it 0600");
  EXPECT_EQ(ProbeReport(launcher.Stdout()).Get("argv[0]"), Entry(WorkDir()));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

}  // namespace
}  // namespace nestbox::e2e
