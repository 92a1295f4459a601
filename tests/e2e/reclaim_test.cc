// A working directory left at the first name, as killed runs and other
// builds leave them. One that is the user's own, private and held by no run
// but fails verification is erased and filled again in place; anything else
// there is left exactly as it was and the run moves to the next name. (The
// damaged extractions of sharing_test's LeftOverTest complete the table.)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

#include "launcher_test.h"
#include "support/unique_fd.h"

namespace nestbox::e2e {
namespace {

enum class Kind { EMPTY, HELD, FOREIGN, OPEN_TO_OTHERS, LINK };

struct Leftover {
  char const* name;
  Kind kind;
  bool reclaimed;
};
void PrintTo(Leftover const& leftover, std::ostream* out) { *out << leftover.name; }

std::vector<Leftover> const LEFTOVERS{
    {"Empty", Kind::EMPTY, true},
    {"HeldByARun", Kind::HELD, false},
    {"OfAnotherUser", Kind::FOREIGN, false},
    {"OpenToOthers", Kind::OPEN_TO_OTHERS, false},
    {"LinkToAPrivateDirectory", Kind::LINK, false},
};

constexpr char LINK_TARGET[] = "elsewhere";

void Check(int result, std::string const& what) {
  if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

class ReclaimTest : public LauncherTest,
                    public ::testing::WithParamInterface<std::tuple<User, Leftover>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
  Leftover const& Case() const { return std::get<1>(GetParam()); }

  // Leaves the case's directory at the first name (or, for the link, at the
  // link's target).
  void MakeLeftover() {
    std::string const dir = WorkDir();
    uid_t const owner = user_.uid.value_or(0);
    if (Case().kind == Kind::EMPTY) {
      Check(::mkdir(dir.c_str(), 0700), "mkdir " + dir);
      Check(::chown(dir.c_str(), owner, owner), "chown " + dir);
      return;
    }
    // A kept extraction that no longer verifies.
    Process extraction = RunToEnd({.environment = {"NESTBOX_UNTAR=1"}});
    ASSERT_EQ(extraction.Wait(), Outcome::Exited(0));
    sandbox::WriteFile(dir + "/share/probe/note.txt", "", 0600);  // the owner stays
    switch (Case().kind) {
      case Kind::HELD:
        held_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Check(held_ ? ::flock(held_.get(), LOCK_SH) : -1, "hold " + dir);
        break;
      case Kind::FOREIGN: {
        uid_t const other = owner == 0 ? NOBODY.uid.value() : 0;
        Check(::chown(dir.c_str(), other, other), "chown " + dir);
        break;
      }
      case Kind::OPEN_TO_OTHERS:
        Check(::chmod(dir.c_str(), 0755), "chmod " + dir);
        break;
      case Kind::LINK: {
        std::string const target = LauncherDir() + "/" + LINK_TARGET;
        Check(::rename(dir.c_str(), target.c_str()), "rename " + dir);
        Check(::symlink(LINK_TARGET, dir.c_str()), "symlink " + dir);
        break;
      }
      default:
        break;
    }
  }

  // What the run must not change: the entry at the name itself and the tree
  // of the directory (through the link, for the link).
  std::pair<sandbox::FileInfo, Tree> Untouchable() const {
    std::string const dir = WorkDir();
    std::string const tree =
        Case().kind == Kind::LINK ? LauncherDir() + "/" + LINK_TARGET : dir;
    return {*sandbox::Inspect(dir), TreeAt(tree)};
  }

  UniqueFd held_;
};

TEST_P(ReclaimTest, ReclaimsOnlyAPrivateUnheldDirectoryOfTheUser) {
  if (Case().kind == Kind::FOREIGN && !sandbox_->CanSwitchUsers()) {
    GTEST_SKIP() << sandbox::Sandbox::NoUserSwitchReason();
  }
  MakeLeftover();
  if (HasFatalFailure()) return;
  auto const before = Untouchable();

  Process launcher = RunToEnd();
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();

  std::string const lock = LockFile(LauncherDir());
  std::string const first = WorkDir(LauncherDir(), 0);
  std::string const second = WorkDir(LauncherDir(), 1);
  if (Case().reclaimed) {
    EXPECT_EQ(ProbeReport(launcher.Stdout()).Get("argv[0]"), Entry(first));
    EXPECT_EQ(LauncherLog(launcher.Pid()),
              Concat({{"info: acquired lock " + lock, "info: Extracting contents to " + first,
                       "info: Erasing contents at " + first, "info: releasing lock " + lock},
                      {OpenSslSkipped()},
                      Release(lock, first, true)}));
    EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
    return;
  }

  EXPECT_EQ(ProbeReport(launcher.Stdout()).Get("argv[0]"), Entry(second));
  // A held directory is verified before it is passed over; the others fail
  // their checks before that.
  std::vector<std::string> const passedOver =
      Case().kind == Kind::HELD ? Placement(lock, first) : FailedPlacement(lock);
  EXPECT_EQ(LauncherLog(launcher.Pid()), Concat({passedOver, Placement(lock, second),
                                                  {OpenSslSkipped()},
                                                  Release(lock, second, true)}));
  auto const after = Untouchable();
  EXPECT_EQ(after.first.inode, before.first.inode);
  EXPECT_EQ(after.first.permissions, before.first.permissions);
  EXPECT_EQ(after.first.owner, before.first.owner);
  EXPECT_EQ(after.second, before.second);
  std::vector<std::string> left{LAUNCHER_NAME, first.substr(first.rfind('/') + 1)};
  if (Case().kind == Kind::LINK) left.push_back(LINK_TARGET);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), left);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReclaimTest,
                         ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                                            ::testing::ValuesIn(LEFTOVERS)),
                         [](auto const& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace nestbox::e2e
