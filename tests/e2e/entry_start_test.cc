// What the entry executable inherits from the launcher's caller besides its
// arguments and environment: the current directory and the signal mask. And
// a signal that the caller sends while the launcher is between its fork and
// the moment it knows its child's id reaches the child all the same.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "launcher_test.h"
#include "sandbox/files.h"
#include "sandbox/proc_tree.h"
#include "sandbox/trace_hold.h"

namespace nestbox::e2e {
namespace {

constexpr char STRACE[] = "/usr/bin/strace";
constexpr char TRACE_FILE[] = "/tmp/strace.out";

struct Caller {
  char const* name;
  char const* workingDirectory;  // created for the case when missing
  std::vector<int> blockedSignals;
};
void PrintTo(Caller const& c, std::ostream* out) { *out << c.name; }

class EntryStartTest : public LauncherTest,
                       public ::testing::WithParamInterface<std::tuple<User, Caller>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

TEST_P(EntryStartTest, EntryStartsWhereTheCallerStoodWithItsSignalMask) {
  Caller const& c = std::get<1>(GetParam());
  if (!sandbox::Exists(c.workingDirectory)) sandbox::MakeDirs(c.workingDirectory, 0755);
  Process launcher = RunToEnd({.blockedSignals = c.blockedSignals,
                               .workingDirectory = c.workingDirectory});
  ASSERT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  ProbeReport const report(launcher.Stdout());
  EXPECT_EQ(report.Get("cwd"), std::string(c.workingDirectory));
  std::uint64_t expectedMask = 0;
  for (int const signal : c.blockedSignals) expectedMask |= std::uint64_t{1} << (signal - 1);
  std::optional<std::string> const mask = report.Get("sigblk");
  ASSERT_TRUE(mask.has_value()) << launcher.Stdout();
  EXPECT_EQ(std::stoull(*mask, nullptr, 16), expectedMask) << "SigBlk " << *mask;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryStartTest,
    ::testing::Combine(
        ::testing::ValuesIn(USERS_WITH_NAMES),
        ::testing::Values(
            Caller{"AtTheRootWithNothingBlocked", "/", {}},
            // Those the launcher blocks itself around its fork, and others.
            Caller{"ElsewhereWithForwardedSignalsBlocked", "/var/tmp/a caller's dir",
                   {SIGTERM, SIGUSR1, SIGALRM}},
            Caller{"InTheLaunchersDirectoryWithOtherSignalsBlocked", APP_DIR,
                   {SIGPIPE, SIGWINCH, SIGRTMIN}})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

class ForkWindowTest : public LauncherTest {
 protected:
  // Whether a line of the trace is about the process and, after its id
  // (which strace pads with blanks), starts with the text.
  static bool TraceHas(pid_t pid, std::string const& text) {
    std::istringstream trace(sandbox::ReadFile(TRACE_FILE));
    for (std::string line; std::getline(trace, line);) {
      std::istringstream fields(line);
      pid_t about = -1;
      if (!(fields >> about) || about != pid) continue;
      std::string rest;
      std::getline(fields >> std::ws, rest);
      if (rest.starts_with(text)) return true;
    }
    return false;
  }
  static bool WaitForTrace(pid_t pid, std::string const& text) {
    auto const deadline = std::chrono::steady_clock::now() + sandbox::HANG_GUARD;
    do {
      if (TraceHas(pid, text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
};

// No system call lies between the launcher's fork and its storing of the
// child's id, so strace holds the launcher just before the fork instead,
// right after it has blocked the signals it forwards; the caller's SIGTERM
// comes then, and is due to reach the launcher at any moment of the window.
// The launcher must forward it to the child's id, once known, and the child
// must take it as the entry would a moment later: at its default action,
// which ends it before the entry has run. (strace holds the child too, after
// it has let its signals in; it may have died of the signal by then.)
TEST_F(ForkWindowTest, ASignalBeforeTheChildIdIsStoredReachesTheChildAtItsDefaultAction) {
  ASSERT_EQ(::access(STRACE, X_OK), 0) << STRACE << " is missing: scripts/install-deps.sh";
  Process strace = Start({.environment = {"PROBE_WAIT=file:/tmp/never"},
                          .wrapper = {STRACE, "-f", "-qq", "-o", TRACE_FILE, "-e",
                                      "trace=rt_sigprocmask,clone,clone3,kill,execve", "-e",
                                      std::string("inject=rt_sigprocmask") +
                                          sandbox::HOLD_AFTER_CALL}});
  pid_t const launcher = sandbox::WaitForHeldProcess(TRACE_FILE);
  ASSERT_GT(launcher, 0) << strace.Stderr();
  ASSERT_TRUE(TraceHas(launcher, "rt_sigprocmask(SIG_BLOCK, ")) << sandbox::ReadFile(TRACE_FILE);
  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  sandbox::LetGo(launcher);

  pid_t const child = sandbox::WaitForChildOf(launcher);
  ASSERT_GT(child, 0) << sandbox::ReadFile(TRACE_FILE);
  ASSERT_TRUE(WaitForTrace(launcher, "kill(" + std::to_string(child) + ", SIGTERM"))
      << sandbox::ReadFile(TRACE_FILE);
  auto const deadline = std::chrono::steady_clock::now() + sandbox::HANG_GUARD;
  while (!TraceHas(child, "+++ killed by SIGTERM") &&
         std::chrono::steady_clock::now() < deadline) {
    if (TraceHas(child, "--- stopped by SIGSTOP")) {
      sandbox::LetGo(child);
      ASSERT_TRUE(WaitForTrace(child, "+++ killed by SIGTERM")) << sandbox::ReadFile(TRACE_FILE);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(strace.Wait(), Outcome::Exited(255)) << strace.Stderr();
  std::string const trace = sandbox::ReadFile(TRACE_FILE);
  EXPECT_TRUE(TraceHas(child, "+++ killed by SIGTERM")) << trace;
  EXPECT_FALSE(TraceHas(child, "execve(")) << "the entry ran first:\n" << trace;
  EXPECT_EQ(strace.Stdout(), "");

  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(TracedLauncherLog(launcher),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()},
                    Release(lock, WorkDir(), true), {Error("Unable to start executable")}}));
}

}  // namespace
}  // namespace nestbox::e2e
