// The run that erases its own working directory also erases what earlier
// runs of the same launcher and user left under the other attempt names,
// and nothing else: not a directory that a run holds, not another user's,
// not one open to others, not a link, not another launcher's.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <numeric>
#include <system_error>

#include "launcher_test.h"
#include "support/unique_fd.h"

namespace nestbox::e2e {
namespace {

void Check(int result, std::string const& what) {
  if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

std::string NameOf(std::string const& path) { return path.substr(path.rfind('/') + 1); }

// A small tree like a partial extraction: a nested directory and files.
void MakeTree(std::string const& dir, uid_t owner, mode_t mode) {
  Check(::mkdir(dir.c_str(), mode), "mkdir " + dir);
  Check(::chmod(dir.c_str(), mode), "chmod " + dir);
  std::string const nested = dir + "/share";
  Check(::mkdir(nested.c_str(), 0700), "mkdir " + nested);
  sandbox::WriteFile(nested + "/note.txt", "partial", 0600);
  sandbox::WriteFile(dir + "/probe", "", 0700);
  for (std::string const& path : {dir, nested, nested + "/note.txt", dir + "/probe"}) {
    Check(::lchown(path.c_str(), owner, owner), "chown " + path);
  }
}

class SweepTest : public LauncherTest, public ::testing::WithParamInterface<User> {
 protected:
  // The release of the run that used attempt 0 of `parent`: its own
  // directory erased, then each swept one, under the lock.
  std::vector<std::string> SweepingRelease(std::string const& parent,
                                           std::vector<int> const& swept) const {
    std::string const lock = LockFile(parent);
    std::vector<std::string> release{"info: acquired lock " + lock,
                                     "info: Erasing contents at " + WorkDir(parent, 0)};
    for (int const attempt : swept) {
      release.push_back("info: Erasing contents at " + WorkDir(parent, attempt));
    }
    release.push_back("info: releasing lock " + lock);
    return release;
  }

  User RunAs() const override { return GetParam(); }
};

TEST_P(SweepTest, ErasesUnheldPrivateLeftoversOfTheUserAtEveryAttemptNumber) {
  // Another user's leftover is among them.
  if (!sandbox_->CanSwitchUsers()) GTEST_SKIP() << sandbox::Sandbox::NoUserSwitchReason();
  uid_t const owner = user_.uid.value_or(0);
  uid_t const other = owner == 0 ? NOBODY.uid.value() : 0;
  std::string const parent = LauncherDir();

  std::vector<int> const swept{2, 57, 100};
  for (int const attempt : swept) MakeTree(WorkDir(parent, attempt), owner, 0700);
  // The ones to keep, with what they must still hold afterwards.
  std::string const held = WorkDir(parent, 1);
  std::string const foreign = WorkDir(parent, 3);
  std::string const openToOthers = WorkDir(parent, 4);
  std::string const link = WorkDir(parent, 5);
  std::string const linkTarget = parent + "/elsewhere";
  std::string const otherLauncher = parent + "/Other.data" + user_.dataSuffix;
  MakeTree(held, owner, 0700);
  MakeTree(foreign, other, 0700);
  MakeTree(openToOthers, owner, 0755);
  MakeTree(linkTarget, owner, 0700);
  Check(::symlink("elsewhere", link.c_str()), "symlink " + link);
  MakeTree(otherLauncher, owner, 0700);
  UniqueFd holder(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Check(holder ? ::flock(holder.get(), LOCK_SH) : -1, "hold " + held);

  std::map<std::string, Tree> kept;
  for (std::string const& dir : {held, foreign, openToOthers, linkTarget, otherLauncher}) {
    kept[dir] = TreeAt(dir);
  }

  Process launcher = RunToEnd();
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();

  std::string const lock = LockFile(parent);
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, WorkDir(parent, 0)), {OpenSslSkipped()},
                    SweepingRelease(parent, swept)}));

  for (auto const& [dir, tree] : kept) EXPECT_EQ(TreeAt(dir), tree) << dir;
  EXPECT_EQ(sandbox::Inspect(foreign)->owner, other);
  EXPECT_EQ(sandbox::Inspect(openToOthers)->permissions, 0755u);
  EXPECT_EQ(sandbox::Inspect(link)->type, static_cast<mode_t>(S_IFLNK));
  std::vector<std::string> left{LAUNCHER_NAME, NameOf(held),   NameOf(foreign),
                                NameOf(openToOthers), NameOf(link), NameOf(linkTarget),
                                NameOf(otherLauncher)};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(sandbox::ListDir(parent), left);
}

// Out of descriptors once an attempt's directory exists, a run fails at
// once in every parent (no other name would have more descriptors) and
// removes each directory it made; the next run finds nothing in its way.
TEST_P(SweepTest, ARunOutOfDescriptorsLeavesNothing) {
#ifdef NESTBOX_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime cannot start with 4 descriptors";
#endif
  std::string const parent = LauncherDir();
  Process starved = RunToEnd({.wrapper = {"/bin/sh", "-c", "ulimit -n 4; exec \"$@\"", "sh"}});
  EXPECT_EQ(starved.Wait(), Outcome::Exited(255));
  for (std::string const& dir : {parent, std::string("/var/tmp"), std::string("/tmp")}) {
    for (std::string const& name : sandbox::ListDir(dir)) {
      EXPECT_FALSE(name.starts_with(std::string(LAUNCHER_NAME) + ".data")) << dir << "/" << name;
      EXPECT_FALSE(name.starts_with(std::string(LAUNCHER_NAME) + ".run")) << dir << "/" << name;
    }
  }
  std::vector<std::string> const log = LauncherLog(starved.Pid());
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("err: Failed to open working directory.: Too many open files"))
      << log.back();

  Process launcher = RunToEnd();
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  std::string const lock = LockFile(parent);
  std::string const used = WorkDir(parent, 0);
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, used), {OpenSslSkipped()}, SweepingRelease(parent, {})}));
  EXPECT_EQ(sandbox::ListDir(parent), std::vector<std::string>{LAUNCHER_NAME});
}

INSTANTIATE_TEST_SUITE_P(Users, SweepTest, ::testing::ValuesIn(USERS_WITH_NAMES),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace nestbox::e2e
