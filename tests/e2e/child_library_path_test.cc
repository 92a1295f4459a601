// The library path that the entry gets must serve its own children as well,
// and those may close every inherited descriptor (Python's subprocess does by
// default). A launcher directory whose path the dynamic loader would split
// or expand is passed over, so the working directory lands in /var/tmp and
// the search path names it plainly.

#include <tuple>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

struct UnsafeDir {
  char const* name;
  char const* launcherDir;
};
void PrintTo(UnsafeDir const& c, std::ostream* out) { *out << c.name; }

class ChildLibraryPathTest
    : public LauncherTest,
      public ::testing::WithParamInterface<std::tuple<User, UnsafeDir>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
  Layout CaseLayout() const override {
    return {.launcherDir = std::get<1>(GetParam()).launcherDir};
  }
};

TEST_P(ChildLibraryPathTest, GrandchildWithDescriptorsClosedLoadsTheCarriedLibrary) {
  Process launcher = RunToEnd({.environment = {"PROBE_RUN_CHILD=1"}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();

  std::string const used = WorkDir("/var/tmp");
  ProbeReport const report(launcher.Stdout());
  EXPECT_EQ(report.Get("argv[0]"), Entry(used));
  EXPECT_EQ(report.Get("env.LD_LIBRARY_PATH"), used);
  EXPECT_EQ(report.Get("grandchild.marker"), "marker library loaded") << launcher.Stderr();
  EXPECT_EQ(report.Get("grandchild.status"), "0");

  std::string const lock = LockFile("/var/tmp");
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, used), {OpenSslSkipped()}, Release(lock, used, true)}));
  // Not even a lock file: the directory is passed over before any is made.
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildLibraryPathTest,
    ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                       ::testing::Values(UnsafeDir{"Colon", "/tmp/app:dir"},
                                         UnsafeDir{"Semicolon", "/tmp/app;dir"},
                                         UnsafeDir{"Dollar", "/tmp/app$ORIGIN"})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// With a plain launcher directory the grandchild loads the library as well.
class PlainChildLibraryPathTest : public LauncherTest {};

TEST_F(PlainChildLibraryPathTest, GrandchildLoadsTheCarriedLibrary) {
  Process launcher = RunToEnd({.environment = {"PROBE_RUN_CHILD=1"}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  ProbeReport const report(launcher.Stdout());
  EXPECT_EQ(report.Get("env.LD_LIBRARY_PATH"), WorkDir());
  EXPECT_EQ(report.Get("grandchild.status"), "0") << launcher.Stderr();
}

}  // namespace
}  // namespace nestbox::e2e
