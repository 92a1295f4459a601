/*
 * Tests EraseIfUnheld and SweepLeftoverWorkingDirs against leftovers built in a TempDir. A table
 * of DirectoryState entries, run as a parameterised suite, makes one kind of entry at a fixed path
 * and says whether it must be erased; an entry that stays must leave a snapshot of the whole tree
 * unchanged. A directory counts as held while another descriptor keeps a shared flock on it for
 * the length of the call. The sweep tests check which attempt names are cleared, and that a
 * leftover too deep to name by path is still reached through its parent.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "support/unique_fd.h"
#include "unit_support.h"
#include "workdir/sweep.h"

namespace {

// A leftover like a partial extraction: nested directories and files.
void MakeLeftover(std::string const& dir, int mode = 0700) {
  // Nested contents mean an erase must remove a whole tree, not just call rmdir on an empty
  // directory; mode lets a caller make the top readable by its group.
  MakeDirectory(dir, mode);
  MakeDirectory(dir + "/share", 0700);
  WriteWholeFile(dir + "/share/note.txt", "partial", 0600);
  WriteWholeFile(dir + "/probe", "", 0700);
}

// name labels the test instance and its output; erased is the expected result; needsRoot skips the
// case for other users before make runs.
struct DirectoryState {
  char const* name;
  // Makes the entry at path; may return a descriptor to keep open while
  // the sweep runs (a holder).
  UniqueFd (*make)(TempDir const& dir, std::string const& path);
  bool erased;
  bool needsRoot;
};
// Lets GoogleTest print a parameter by its name instead of its raw bytes.
void PrintTo(DirectoryState const& state, std::ostream* out) { *out << state.name; }

std::vector<DirectoryState> const STATES{
    {"PrivateWithContents",
     [](TempDir const&, std::string const& path) {
       MakeLeftover(path);
       return UniqueFd();
     },
     true, false},
    {"PrivateAndEmpty",
     [](TempDir const&, std::string const& path) {
       MakeDirectory(path, 0700);
       return UniqueFd();
     },
     true, false},
    {"HeldSharedByARun",
     [](TempDir const&, std::string const& path) {
       MakeLeftover(path);
       UniqueFd holder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
       // The descriptor is returned only with its shared lock taken; the lock lasts as long as the
       // test keeps that descriptor open.
       if (!holder || ::flock(holder.get(), LOCK_SH) != 0) return UniqueFd();
       return holder;
     },
     false, false},
    {"GroupMayRead",
     [](TempDir const&, std::string const& path) {
       MakeLeftover(path, 0750);
       return UniqueFd();
     },
     false, false},
    {"OfAnotherUser",
     [](TempDir const&, std::string const& path) {
       MakeLeftover(path);
       // The result is ignored, since cases that need root are skipped before make is called.
       [[maybe_unused]] int const chowned = ::chown(path.c_str(), 65534, 65534);
       return UniqueFd();
     },
     false, true},
    {"LinkToAPrivateDirectory",
     [](TempDir const& dir, std::string const& path) {
       // The link points at a real private leftover beside it; the snapshot of the whole TempDir
       // shows that neither the link nor its target was touched.
       MakeLeftover(dir.Join("target"));
       MakeSymlink("target", path);
       return UniqueFd();
     },
     false, false},
    {"RegularFile",
     [](TempDir const&, std::string const& path) {
       WriteWholeFile(path, "not a directory", 0600);
       return UniqueFd();
     },
     false, false},
};

class EraseIfUnheldTest : public ::testing::TestWithParam<DirectoryState> {};

TEST_P(EraseIfUnheldTest, ErasesOnlyAnUnheldPrivateDirectoryOfTheUser) {
  DirectoryState const& state = GetParam();
  if (state.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  TempDir dir;
  std::string const path = dir.Join("App.data_1");
  // Held in the test's scope, so any lock stays in force across the EraseIfUnheld call.
  UniqueFd const holder = state.make(dir, path);
  // Taken after make and before the call, so it covers the link target and the contents inside
  // each leftover.
  std::string const before = SnapshotTree(dir.Path());

  EXPECT_EQ(EraseIfUnheld(path), state.erased);
  if (state.erased) {
    EXPECT_FALSE(Exists(path));
  } else {
    EXPECT_EQ(SnapshotTree(dir.Path()), before);
  }
}

// The name generator uses each state's name, so instances read as
// States/EraseIfUnheldTest.RegularFile and so on.
INSTANTIATE_TEST_SUITE_P(States, EraseIfUnheldTest, ::testing::ValuesIn(STATES),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(EraseIfUnheldTest, NothingAtThePathIsNotAnError) {
  TempDir dir;
  // A missing path gives false, and no exception, which would fail the test.
  EXPECT_FALSE(EraseIfUnheld(dir.Join("App.data")));
}

// Every attempt name of the launcher and user, 0 to 100, and nothing else.
TEST(SweepTest, ClearsEveryAttemptNameOfTheUserAndNoOtherName) {
  TempDir dir;
  // Swept: the bare name and the suffixes _1 up to _100. Kept: _101, out of range; _01, with a
  // leading zero; another user's names; another launcher's name; and _7, held below.
  std::vector<std::string> const swept{"App.data_alice", "App.data_alice_1",
                                       "App.data_alice_42", "App.data_alice_100"};
  std::vector<std::string> kept{"App.data_alice_101", "App.data_alice_01",
                                "App.data_bob",       "App.data_bob_2",
                                "Other.data_alice",   "App.data_alice_7"};
  for (std::string const& name : swept) MakeLeftover(dir.Join(name));
  for (std::string const& name : kept) MakeLeftover(dir.Join(name));
  UniqueFd holder(::open(dir.Join("App.data_alice_7").c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Held across the sweep, so _7 must survive even though its name is in range.
  ASSERT_TRUE(holder && ::flock(holder.get(), LOCK_SH) == 0);

  SweepLeftoverWorkingDirs(dir.Path(), "App", "alice");

  std::vector<std::string> left;
  for (std::string const& name : kept) {
    if (Exists(dir.Join(name))) left.push_back(name);
  }
  // Compared as a whole vector, so a failure lists exactly which kept names vanished.
  EXPECT_EQ(left, kept);
  for (std::string const& name : swept) EXPECT_FALSE(Exists(dir.Join(name))) << name;
}

// A parent whose path leaves no room for the attempt names after it: the
// leftover in it can only be reached relative to the parent (it was made
// through a shorter route to the same directory, a link or another mount).
// The sweep reaches it like any other.
TEST(SweepTest, ClearsALeftoverWhosePathIsTooLongToName) {
  TempDir dir;
  std::string parent = dir.Path();
  // PATH_MAX is 4096, so the parent is built to 4088 bytes from components of at most 200 bytes;
  // with the 16-byte name and its slash the full path reaches 4105, which the check below asserts
  // is at least PATH_MAX.
  std::size_t const parentLength = PATH_MAX - 8;
  while (parent.size() < parentLength) {
    std::size_t const room = parentLength - parent.size() - 1;
    // Room 0 means one more slash could hold no name, so the loop ends a byte short, which still
    // leaves the full path above the limit.
    if (room == 0) break;
    parent.push_back('/');
    parent.append(std::min<std::size_t>(room, 200), 'p');
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0) << parent.size();
  }
  UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parentFd);
  std::string const name = "App.data_alice_3";
  ASSERT_GE(parent.size() + 1 + name.size(), std::size_t{PATH_MAX});
  // Made relative to parentFd, since the full path is too long to pass to mkdir.
  ASSERT_EQ(::mkdirat(parentFd.get(), name.c_str(), 0700), 0);
  {
    // These descriptors close at the end of the block, so nothing inside the leftover is open
    // during the sweep.
    UniqueFd leftover(::openat(parentFd.get(), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(leftover);
    UniqueFd file(::openat(leftover.get(), "probe",
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    ASSERT_TRUE(file);
  }

  SweepLeftoverWorkingDirs(parent, "App", "alice");

  struct stat status;
  // The entry must be gone; errno is read only because fstatat failed, and it must be ENOENT, not
  // some other error.
  EXPECT_NE(::fstatat(parentFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(errno, ENOENT);
  // Whatever the sweep left, the scratch folder's removal goes by path.
  (void)::unlinkat(parentFd.get(), (name + "/probe").c_str(), 0);
  (void)::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace
