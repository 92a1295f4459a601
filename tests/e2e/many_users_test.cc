// Users who share a parent directory (the launcher lies in /tmp, as a
// downloaded deliverable does) never wait on, fail on or block each other:
// each has a lock file of its own, and another user's, stale or held, is
// none of its business.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "launcher_test.h"
#include "support/unique_fd.h"

namespace nestbox::e2e {
namespace {

std::vector<User> const THREE_USERS{ROOT, NOBODY, DAEMON};

bool IsLaunchersEntry(std::string const& name) {
  return name.starts_with(std::string(LAUNCHER_NAME) + ".");
}

class ManyUsersTest : public LauncherTest {
 protected:
  Layout CaseLayout() const override { return {.launcherDir = "/tmp"}; }
  void SetUp() override {
    LauncherTest::SetUp();
    if (!IsSkipped() && !sandbox_->CanSwitchUsers()) {
      GTEST_SKIP() << sandbox::Sandbox::NoUserSwitchReason();
    }
  }
};

TEST_F(ManyUsersTest, TwoUsersAndRootStartingTogetherAllEndWithTheirAppsStatus) {
  constexpr int RUNS = 16;
  std::vector<Process> launchers;
  std::vector<User> users;
  for (int i = 0; i < RUNS; ++i) {
    User const& user = THREE_USERS[i % THREE_USERS.size()];
    users.push_back(user);
    launchers.push_back(Start({.environment = {"PROBE_WAIT=file:/tmp/go"}, .runAs = user}));
  }
  // Every run placed and started its application before any ends.
  for (int i = 0; i < RUNS; ++i) {
    ASSERT_TRUE(launchers[i].WaitForOutput("probe.ready\n")) << "run " << i << ": "
                                                             << launchers[i].Stderr();
  }
  sandbox::WriteFile("/tmp/go", "");
  for (int i = 0; i < RUNS; ++i) {
    EXPECT_EQ(launchers[i].Wait(), Outcome::Exited(0)) << "run " << i << " as "
                                                       << users[i].name;
    EXPECT_EQ(ProbeReport(launchers[i].Stdout()).Get("argv[0]"),
              Entry(WorkDir("/tmp", users[i])));
  }
  for (std::string const parent : {"/tmp", "/var/tmp"}) {
    for (std::string const& name : sandbox::ListDir(parent)) {
      EXPECT_TRUE(name == LAUNCHER_NAME || !IsLaunchersEntry(name)) << parent << "/" << name;
    }
  }
}

class OtherUsersLockFilesTest : public ManyUsersTest,
                                public ::testing::WithParamInterface<User> {
 protected:
  User RunAs() const override { return GetParam(); }
};

// Left by killed runs of the other two users in every candidate parent, and
// one of them held at the moment by a live process.
TEST_P(OtherUsersLockFilesTest, NeitherStaleNorHeldOnesStopTheRun) {
  std::vector<std::string> planted;
  for (User const& other : THREE_USERS) {
    if (other.uid == user_.uid) continue;
    for (std::string const parent : {"/tmp", "/var/tmp"}) {
      std::string const lock = LockFile(parent, other);
      uid_t const owner = other.uid.value_or(0);
      sandbox::WriteFile(lock, "", 0600);
      if (::chown(lock.c_str(), owner, owner) != 0) {
        throw std::system_error(errno, std::generic_category(), "chown " + lock);
      }
      planted.push_back(lock);
    }
  }
  UniqueFd holder(::open(planted.front().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder && ::flock(holder.get(), LOCK_EX) == 0);
  std::vector<sandbox::FileInfo> before;
  for (std::string const& lock : planted) before.push_back(*sandbox::Inspect(lock));

  Process launcher = RunToEnd();
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  std::string const lock = LockFile("/tmp");
  std::string const used = WorkDir("/tmp");
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, used), {OpenSslSkipped()}, Release(lock, used, true)}));
  for (std::size_t i = 0; i < planted.size(); ++i) {
    std::optional<sandbox::FileInfo> const after = sandbox::Inspect(planted[i]);
    ASSERT_TRUE(after) << planted[i];
    EXPECT_EQ(after->inode, before[i].inode) << planted[i];
    EXPECT_EQ(after->owner, before[i].owner) << planted[i];
  }
  EXPECT_FALSE(sandbox::Exists(lock));
  EXPECT_FALSE(sandbox::Exists(used));
}

INSTANTIATE_TEST_SUITE_P(Users, OtherUsersLockFilesTest, ::testing::ValuesIn(THREE_USERS),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace nestbox::e2e
