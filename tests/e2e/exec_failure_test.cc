// A failed exec of the entry, as strace injects it into the launcher's child
// alone: only a refusal (EACCES) moves the run to the next parent directory;
// any other error ends it with 254. Either way the entry never ran.

#include <syslog.h>
#include <unistd.h>

#include <tuple>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

constexpr char STRACE[] = "/usr/bin/strace";

struct ExecFailure {
  char const* name;
  char const* injected;  // errno name for strace
  bool retried;
};
void PrintTo(ExecFailure const& c, std::ostream* out) { *out << c.name; }

class ExecFailureTest : public LauncherTest,
                        public ::testing::WithParamInterface<std::tuple<User, ExecFailure>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }

  // Every entry in the log; under strace the launcher's id is not the one
  // the test started, and it is the only launcher of the case.
  std::vector<std::string> WholeLog() {
    std::vector<std::string> lines;
    for (sandbox::LogEntry const& entry : sandbox_->Log().Entries()) {
      EXPECT_EQ(entry.ident, "kolvonestbox") << entry.frame;
      lines.push_back((entry.priority == LOG_ERR ? "err: " : "info: ") + entry.text);
    }
    return lines;
  }
};

TEST_P(ExecFailureTest, OnlyARefusalTriesTheNextParent) {
  if (::access(STRACE, X_OK) != 0) GTEST_SKIP() << STRACE << " is not installed";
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
    EXPECT_EQ(WholeLog(), Concat({firstPass, Placement(nextLock, next), {OpenSslSkipped()},
                                  Release(nextLock, next, true)}));
  } else {
    EXPECT_EQ(launcher.Wait(), Outcome::Exited(254)) << launcher.Stderr();
    EXPECT_EQ(launcher.Stdout(), "");
    EXPECT_EQ(WholeLog(), firstPass);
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

}  // namespace
}  // namespace nestbox::e2e
