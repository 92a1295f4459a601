#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "launcher/exec_entrypoint.h"
#include "unit_support.h"
#include "workdir/extracted_app.h"

namespace {

TEST(WorkingDirNameTest, AddsTheUserUnlessRootAndTheAttemptUnlessZero) {
  struct Case {
    char const* user;
    int attempt;
    char const* expected;
  };
  Case const cases[] = {
      {"root", 0, "Halyard.data"},
      {"root", 1, "Halyard.data_1"},
      {"root", 100, "Halyard.data_100"},
      {"alice", 0, "Halyard.data_alice"},
      {"alice", 7, "Halyard.data_alice_7"},
      // Only the exact name "root" is left out.
      {"Root", 0, "Halyard.data_Root"},
      {"rootx", 3, "Halyard.data_rootx_3"},
      {"", 0, "Halyard.data_"},
      {"", 2, "Halyard.data__2"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(ExtractedApp::CreateWorkingDirName("Halyard", c.user, c.attempt),
              c.expected)
        << "user '" << c.user << "' attempt " << c.attempt;
  }
}

// The lock file carries the same user part as the working directories, so
// that no two users ever share one.
TEST(WorkingDirNameTest, LockFileNameAddsTheUserUnlessRoot) {
  struct Case {
    char const* user;
    char const* expected;
  };
  Case const cases[] = {
      {"root", "Halyard.lock"},
      {"svc", "Halyard.lock_svc"},
      {"Root", "Halyard.lock_Root"},
      {"rootx", "Halyard.lock_rootx"},
      {"", "Halyard.lock_"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(ExtractedApp::CreateLockFileName("Halyard", c.user), c.expected)
        << "user '" << c.user << "'";
  }
}

TEST(WorkingDirNameTest, UserNameIsThatOfTheEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(ExtractedApp::GetUserName(), "root");
  ChildResult const child = RunInChild([] {
    if (!BecomeUser(0, 65534, 65534)) return std::string("cannot drop");
    return ExtractedApp::GetUserName();
  });
  EXPECT_EQ(child.output, "nobody");
}

// Containers run with uids that have no password entry: the numeric
// effective uid stands in for the name. So does it for a name that the
// loader's search path cannot hold (useradd accepts '$').
TEST(WorkingDirNameTest, UidWithoutPasswordEntryIsNamedByNumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ChildResult const child = RunInChild([] {
    if (!BecomeUser(4243, 4242, 4242)) return std::string("cannot drop");
    if (::getpwuid(4242) != nullptr) return std::string("uid 4242 has a password entry here");
    return ExtractedApp::GetUserName() + " | " +
           ExtractedApp::CreateWorkingDirName("App", ExtractedApp::GetUserName(), 3);
  });
  EXPECT_EQ(child.output, "4242 | App.data_4242_3");
}

// A password database of the test's own, bound over /etc/passwd in a mount
// namespace of the child, holds a name with '$'.
TEST(WorkingDirNameTest, NameTheLoaderCannotHoldIsReplacedByTheUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  std::string const database = dir.Join("passwd");
  WriteWholeFile(database,
                 "root:x:0:0:root:/root:/bin/sh\n"
                 "pay$roll:x:4244:4244::/nonexistent:/usr/sbin/nologin\n",
                 0644);
  ChildResult const child = RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(database.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      return "skip: " + std::string(std::strerror(errno));
    }
    passwd const* const entry = ::getpwuid(4244);
    if (entry == nullptr) return std::string("skip: the bound database is not read");
    std::string const listed = entry->pw_name;
    if (!BecomeUser(4244, 4244, 4244)) return std::string("cannot drop");
    return listed + " | " + ExtractedApp::GetUserName();
  });
  if (child.output.starts_with("skip: ")) GTEST_SKIP() << child.output;
  EXPECT_EQ(child.output, "pay$roll | 4244");
}

TEST(WorkingDirNameTest, EntryPathJoinsTheDirectoryAndTheEmbeddedName) {
  std::string binPath = "stale";
  BuildBinPath("/var/tmp/Halyard.data", binPath);
  EXPECT_EQ(binPath, "/var/tmp/Halyard.data/probe");
  BuildBinPath("/w/", binPath);
  EXPECT_EQ(binPath, "/w//probe");
}

}  // namespace
