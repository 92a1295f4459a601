// What an application leaves in its working directory is the launcher's to
// erase at the end: read-only directories (module caches, unpacked
// archives) and trees deeper than the descriptor limit. The run ends with
// the application's status, and the next run finds nothing in its way.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "hardening_test.h"
#include "support/unique_fd.h"

namespace nestbox::hardening {
namespace {

struct Leftover {
  char const* name;
  // Makes the leftovers in the working directory, as the victim would.
  void (*make)(std::string const& workDir, uid_t owner);
};
void PrintTo(Leftover const& l, std::ostream* out) { *out << l.name; }

constexpr int DEPTH = 2000;

void MakeDeepTree(std::string const& workDir, uid_t owner) {
  UniqueFd at(::open(workDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at) << std::strerror(errno);
  for (int level = 0; level < DEPTH; ++level) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << level;
    at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(at) << level;
    ASSERT_EQ(::fchown(at.get(), owner, owner), 0) << level;
  }
}

class LeftoversTest : public HardeningTest,
                      public ::testing::WithParamInterface<std::tuple<Parties, Leftover>> {
 protected:
  Parties CaseParties() const override { return std::get<0>(GetParam()); }
};

// Made by the test as root, then given to the victim with the modes that
// a module cache or an unpacked archive leaves.
void MakeReadOnlyDirectories(std::string const& workDir, uid_t owner) {
  struct Entry {
    char const* path;
    mode_t mode;  // directories end with '/'
  };
  for (Entry const& e : {Entry{"cache/", 0555}, Entry{"cache/mod/", 0555},
                         Entry{"cache/mod/pkg/", 0555}, Entry{"closed/", 0},
                         Entry{"searchonly/", 0100}}) {
    std::string const path = workDir + "/" + e.path;
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    sandbox::WriteFile(path + "file", "x\n", 0444);
    ASSERT_EQ(::lchown((path + "file").c_str(), owner, owner), 0);
  }
  for (Entry const& e : {Entry{"cache/mod/pkg/", 0555}, Entry{"cache/mod/", 0555},
                         Entry{"cache/", 0555}, Entry{"closed/", 0},
                         Entry{"searchonly/", 0100}}) {
    std::string const path = workDir + "/" + e.path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), e.mode), 0);
  }
}

// The launcher runs with a descriptor limit far below the tree's depth.
TEST_P(LeftoversTest, TheRunEndsWithItsStatusAndTheNextRunWorks) {
  Leftover const& l = std::get<1>(GetParam());
  std::string const used = WorkDir(VAR_TMP);
  std::string const lock = LockFile(VAR_TMP);
  size_t const mark = LogMark();
  Process launcher = [&] {
    struct rlimit previous {};
    ::getrlimit(RLIMIT_NOFILE, &previous);
    struct rlimit limited = previous;
    limited.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limited);
    Process started = Start({.environment = {"PROBE_WAIT=file:/tmp/go", "PROBE_EXIT=7"}});
    ::setrlimit(RLIMIT_NOFILE, &previous);
    return started;
  }();
  ASSERT_TRUE(launcher.WaitForOutput("probe.ready\n")) << launcher.Stderr();
  l.make(used, Victim().uid);
  sandbox::WriteFile("/tmp/go", "");

  EXPECT_EQ(launcher.Wait(), Outcome::Exited(7)) << launcher.Stderr();
  EXPECT_EQ(LogSince(mark), Concat({Placement(lock, used), {OpenSslSkipped()},
                                    {Error("Child has exited with exit code 7")},
                                    Release(lock, used, true)}));
  EXPECT_FALSE(sandbox::Exists(used));

  Process next = RunToEnd();
  EXPECT_EQ(next.Wait(), Outcome::Exited(0)) << next.Stderr();
  EXPECT_EQ(ProbeValue(next.Stdout(), "argv[0]"), Entry(used));
  EXPECT_EQ(sandbox::ListDir(VAR_TMP), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftoversTest,
    ::testing::Combine(::testing::ValuesIn(VICTIMS_AND_ATTACKERS),
                       ::testing::Values(Leftover{"ReadOnlyDirectories", MakeReadOnlyDirectories},
                                         Leftover{"TreeDeeperThanTheDescriptorLimit",
                                                  MakeDeepTree})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).victim.name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace nestbox::hardening
