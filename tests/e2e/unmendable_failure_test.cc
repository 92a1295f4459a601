// A failure of the extraction that no other name could mend (no permission,
// no descriptors, a file system that refuses) ends the attempts in that
// parent at once: one extraction there, the directory it made removed, and
// the run goes on in the next parent. Once, every such failure made the run
// repeat the whole extraction under 101 names.

#include <unistd.h>

#include <string>
#include <tuple>

#include "launcher_test.h"
#include "probe_report.h"

namespace nestbox::e2e {
namespace {

constexpr char STRACE[] = "/usr/bin/strace";

struct Unmendable {
  char const* name;
  char const* injected;  // errno name for strace
};
void PrintTo(Unmendable const& c, std::ostream* out) { *out << c.name; }

class UnmendableFailureTest
    : public LauncherTest,
      public ::testing::WithParamInterface<std::tuple<User, Unmendable>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

// strace fails the first file the extraction opens (beneath the working
// directory, with openat2), in the launcher alone.
TEST_P(UnmendableFailureTest, EndsTheAttemptsInTheParentAtOnce) {
  Unmendable const& c = std::get<1>(GetParam());
  Process strace = RunToEnd(
      {.wrapper = {STRACE, "-qq", "-o", "/dev/null", "-e", "trace=openat2", "-e",
                   std::string("inject=openat2:error=") + c.injected + ":when=1"}});
  EXPECT_EQ(strace.Wait(), Outcome::Exited(0)) << strace.Stderr();
  std::string const used = WorkDir("/var/tmp");
  ProbeReport const report(strace.Stdout());
  EXPECT_EQ(report.Get("argv[0]"), Entry(used));
  pid_t const launcher = std::stoi(report.Get("ppid").value_or("0"));
  std::string const ownLock = LockFile(LauncherDir());
  std::string const lock = LockFile("/var/tmp");
  EXPECT_EQ(TracedLauncherLog(launcher),
            Concat({Placement(ownLock, WorkDir()), Placement(lock, used), {OpenSslSkipped()},
                    Release(lock, used, true)}));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
  EXPECT_EQ(sandbox::ListDir("/var/tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnmendableFailureTest,
    ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                       ::testing::Values(Unmendable{"NoPermission", "EACCES"},
                                         Unmendable{"NoDescriptors", "EMFILE"},
                                         Unmendable{"AcrossFileSystems", "EXDEV"})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace nestbox::e2e
