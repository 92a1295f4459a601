// A child that never becomes the entry. A failed exec, as strace injects it
// into the launcher's child alone: only a refusal (EACCES) moves the run to
// the next parent directory; any other error ends it with 254. And a child
// that fails before its exec ends the run with 255. Either way the entry
// never ran and the working directory is released.

#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <tuple>

#include "launcher_test.h"
#include "sandbox/files.h"
#include "sandbox/proc_tree.h"
#include "sandbox/trace_hold.h"

namespace nestbox::e2e {
namespace {

constexpr char STRACE[] = "/usr/bin/strace";

struct ExecFailure {
  char const* name;
  char const* injected;  // errno name for strace
  bool retried;
};
void PrintTo(ExecFailure const& c, std::ostream* out) { *out << c.name; }

// Every entry in the log, the child's included; under strace the launcher's
// id is not the one the test started, and it is the only launcher of the case.
std::vector<std::string> WholeLog(sandbox::Sandbox& sandbox) {
  std::vector<std::string> lines;
  for (sandbox::LogEntry const& entry : sandbox.Log().Entries()) {
    EXPECT_EQ(entry.ident, "kolvonestbox") << entry.frame;
    lines.push_back((entry.priority == LOG_ERR ? "err: " : "info: ") + entry.text);
  }
  return lines;
}

class ExecFailureTest : public LauncherTest,
                        public ::testing::WithParamInterface<std::tuple<User, ExecFailure>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

TEST_P(ExecFailureTest, OnlyARefusalTriesTheNextParent) {
  ASSERT_EQ(::access(STRACE, X_OK), 0) << STRACE << " is missing: scripts/install-deps.sh";
  ExecFailure const& c = std::get<1>(GetParam());
  std::string const first = WorkDir();
  Process launcher = RunToEnd(
      {.wrapper = {STRACE, "-f", "-qq", "-o", "/dev/null", "-P", Entry(first), "-e",
                   "trace=execve", "-e", std::string("inject=execve:error=") + c.injected}});

  std::string const ownLock = LockFile(LauncherDir());
  std::vector<std::string> const firstPass =
      Concat({Placement(ownLock, first), {OpenSslSkipped(), ChildExit(c.retried ? 253 : 254)},
              Release(ownLock, first, true)});
  ProbeReport const report(launcher.Stdout());
  if (c.retried) {
    EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
    std::string const next = WorkDir("/var/tmp");
    std::string const nextLock = LockFile("/var/tmp");
    EXPECT_EQ(report.All("argv[0]"), std::vector<std::string>{Entry(next)});
    EXPECT_EQ(WholeLog(*sandbox_), Concat({firstPass, Placement(nextLock, next), {OpenSslSkipped()},
                                  Release(nextLock, next, true)}));
  } else {
    EXPECT_EQ(launcher.Wait(), Outcome::Exited(254)) << launcher.Stderr();
    EXPECT_EQ(launcher.Stdout(), "");
    EXPECT_EQ(WholeLog(*sandbox_), firstPass);
    EXPECT_EQ(sandbox::ListDir("/var/tmp"), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecFailureTest,
    ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                       ::testing::Values(ExecFailure{"Refused", "EACCES", true},
                                         ExecFailure{"NotAnExecutable", "ENOEXEC", false},
                                         ExecFailure{"Missing", "ENOENT", false},
                                         ExecFailure{"OutOfMemory", "ENOMEM", false})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// The child's only work before its exec that can fail is building the
// entry's environment, and only by running out of memory. A library path
// near the largest one the kernel passes on must be copied whole, more than
// the heap has to spare; the child, held by strace right after its last
// system call before that, may then not grow by a page. The run is the
// test's own user's: lowering another user's limit takes CAP_SYS_RESOURCE,
// which a test cannot count on.
class ChildSetupFailureTest : public LauncherTest {
 protected:
  static void FreezeAddressSpace(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("VmSize:")) {
    }
    ASSERT_TRUE(line.starts_with("VmSize:")) << "no VmSize for " << pid;
    rlim_t const bytes = std::stoull(line.substr(7)) * 1024;
    rlimit const limit{.rlim_cur = bytes, .rlim_max = bytes};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
  }
};

TEST_F(ChildSetupFailureTest, TheRunEndsWith255AndTheEntryNeverRuns) {
  ASSERT_EQ(::access(STRACE, X_OK), 0) << STRACE << " is missing: scripts/install-deps.sh";
#ifdef NESTBOX_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator ends a process whose memory runs out itself, "
                  "before the launcher's child can report it";
#endif
  constexpr char TRACE_FILE[] = "/tmp/strace.out";
  constexpr char REPORT[] = "/tmp/probe.report";
  // The kernel refuses a single variable of 128 KiB or more.
  std::string const libraryPath = "/absent/" + std::string(120'000, 'l');
  Process strace = Start({.environment = {"LD_LIBRARY_PATH=" + libraryPath,
                                          std::string("PROBE_REPORT=") + REPORT},
                          .wrapper = {STRACE, "-f", "-qq", "-o", TRACE_FILE, "-e",
                                      "trace=rt_sigprocmask", "-e",
                                      std::string("inject=rt_sigprocmask") +
                                          sandbox::HOLD_AFTER_CALL}});
  // Held after blocking the signals it forwards, before the fork.
  pid_t const launcher = sandbox::WaitForHeldProcess(TRACE_FILE);
  ASSERT_GT(launcher, 0) << strace.Stderr();
  sandbox::LetGo(launcher);
  // Held after restoring its signal mask, before the environment is built.
  pid_t const child = sandbox::WaitForChildOf(launcher);
  ASSERT_GT(child, 0) << sandbox::ReadFile(TRACE_FILE);
  ASSERT_EQ(sandbox::WaitForHeldProcess(TRACE_FILE, child), child);
  FreezeAddressSpace(child);
  sandbox::LetGo(child);

  EXPECT_EQ(strace.Wait(), Outcome::Exited(255)) << strace.Stderr();
  EXPECT_EQ(strace.Stdout(), "");
  EXPECT_FALSE(sandbox::Exists(REPORT));
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(WholeLog(*sandbox_),
            Concat({Placement(lock, WorkDir()),
                    {OpenSslSkipped(), Error("std::bad_alloc"), ChildExit(255)},
                    Release(lock, WorkDir(), true)}));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
  EXPECT_EQ(sandbox::ListDir("/var/tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace nestbox::e2e
