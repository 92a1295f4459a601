// The launcher's own writes that the kernel would answer with a signal (a
// closed pipe: SIGPIPE; the caller's file size limit: SIGXFSZ) fail as
// errors of the step that made them. A trace line lost to a pipe nobody
// reads costs nothing; a carried file that cannot be written is a failure
// of the extraction, logged, with nothing left behind.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

constexpr char BASH[] = "/bin/bash";
constexpr char REPORT[] = "/tmp/probe.report";

bool WaitForPath(std::string const& path) {
  auto const deadline = std::chrono::steady_clock::now() + sandbox::HANG_GUARD;
  while (!sandbox::Exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class WriteFailureTest : public LauncherTest {};

// `NESTBOX_TRACE=1 ./App 2>&1 | head -1`: head takes the first trace line
// and leaves; every later line meets a pipe without a reader. The entry is
// held until then, so that its launcher's release writes into the closed
// pipe.
TEST_F(WriteFailureTest, TraceToAPipeThatHeadClosedKeepsTheApplicationsStatus) {
  Process shell = Start(
      {.environment = {"NESTBOX_TRACE=1", std::string("PROBE_REPORT=") + REPORT,
                       "PROBE_WAIT=file:/tmp/go", "PROBE_EXIT=7"},
       .wrapper = {BASH, "-c",
                   "set -o pipefail; \"$0\" 2>&1 | { head -1; exec touch /tmp/closed <&-; }"}});
  ASSERT_TRUE(WaitForPath("/tmp/closed")) << shell.Stderr();
  ASSERT_TRUE(WaitForPath(REPORT));
  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(shell.Wait(), Outcome::Exited(7)) << shell.Stderr();
  EXPECT_TRUE(shell.Stdout().starts_with("kolvonestbox[")) << shell.Stdout();
  EXPECT_EQ(std::count(shell.Stdout().begin(), shell.Stdout().end(), '\n'), 1) << shell.Stdout();

  pid_t const launcher = std::stoi(ProbeReport(sandbox::ReadFile(REPORT)).Get("ppid").value_or("0"));
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(TracedLauncherLog(launcher),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped(), ChildExit(7)},
                    Release(lock, WorkDir(), true)}));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

// `ulimit -f 4`: 4 KiB, less than the probe's entry and library. No
// parent directory can take the contents; the run fails with the write's
// error in the log and leaves nothing.
TEST_F(WriteFailureTest, FileSizeLimitBelowACarriedFileIsALoggedFailureOfTheExtraction) {
  Process launcher = RunToEnd({.environment = {"NESTBOX_TRACE=1"},
                               .wrapper = {BASH, "-c", "ulimit -f 4 && exec \"$0\""}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(255)) << launcher.Stderr();
  EXPECT_EQ(launcher.Stdout(), "");
  // Each failed attempt is traced with its error.
  EXPECT_NE(launcher.Stderr().find("Failed to write to file: File too large\n"),
            std::string::npos)
      << launcher.Stderr();

  std::vector<std::string> const log = LauncherLog(launcher.Pid());
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("err: ")) << log.back();
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](std::string const& entry) {
    return entry.starts_with("err: Child has exited");
  })) << "the entry ran";
  for (std::string const& parent : {LauncherDir(), std::string("/var/tmp"), std::string("/tmp")}) {
    for (std::string const& name : sandbox::ListDir(parent)) {
      EXPECT_FALSE(name.starts_with(std::string(LAUNCHER_NAME) + ".data"))
          << parent << "/" << name;
    }
  }
}

}  // namespace
}  // namespace nestbox::e2e
