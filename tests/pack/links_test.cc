// Trees with symbolic links, hard links and times, packed, listed and
// extracted: what stays a link, what becomes a copy, and which times the
// extracted entries get.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack_test_support.h"

namespace packtest {
namespace {

// Sets access and modification time to the same instant. AT_SYMLINK_NOFOLLOW stamps a symbolic
// link itself rather than what it points to, which is how python3 and lib64 get times apart from
// their targets. An ASSERT in a void helper only returns from the helper, so a failure here is
// recorded but the calling test goes on.
void SetTime(std::string const& path, time_t seconds, long nanoseconds = 0) {
  timespec const times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Uses lstat, so a link reports its own inode and times. A failed lstat is a non-fatal failure
// that returns the zero-filled struct, so the caller's comparisons then fail instead of reading
// garbage.
struct stat StatusOf(std::string const& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// readlink does not NUL-terminate, so the string is cut to the returned length. Any error,
// including a path that is not a link, gives the marker "(not a link)" that the tests compare
// against.
std::string LinkText(std::string const& path) {
  char text[4096];
  ssize_t const length = ::readlink(path.c_str(), text, sizeof text);
  return length < 0 ? "(not a link)" : std::string(text, static_cast<std::size_t>(length));
}

// An application laid out as Python's and git's are: a versioned program
// with a short link to it, a library with its soname link, a directory
// reached through a link, a program under two names, and links that lead
// out of the tree (absolute, and climbing past its top).
void MakeLinkedTree(std::string const& scratch) {
  // "outside" lies beside app, not in it. Both absolute and climbing therefore resolve out of the
  // packed tree to the same 7-byte file.
  std::string const app = scratch + "/app";
  WriteFile(scratch + "/outside", "outside", 0644);
  MakeDir(app);
  MakeDir(app + "/bin");
  WriteFile(app + "/bin/python3.11", "#!/bin/sh\necho python\n", 0755);
  // The relative target resolves against bin, so this link stays inside the tree and is kept as a
  // link.
  ASSERT_EQ(::symlink("python3.11", (app + "/bin/python3").c_str()), 0);
  WriteFile(app + "/bin/git", "#!/bin/sh\necho git\n", 0755);
  // A second name for the same inode; the listing shows it as an "h" record naming bin/git.
  ASSERT_EQ(::link((app + "/bin/git").c_str(), (app + "/bin/git-add").c_str()), 0);
  MakeDir(app + "/lib");
  WriteFile(app + "/lib/libz.so.1.2.13", "zlib", 0644);
  ASSERT_EQ(::symlink("libz.so.1.2.13", (app + "/lib/libz.so.1").c_str()), 0);
  // A link to a directory, which the classic stream in the second test cannot carry as a copy.
  ASSERT_EQ(::symlink("lib", (app + "/lib64").c_str()), 0);
  ASSERT_EQ(::symlink((scratch + "/outside").c_str(), (app + "/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (app + "/climbing").c_str()), 0);
  // Times are stamped only after every entry exists, because creating a name in a directory resets
  // that directory's mtime. bin and lib come last so nothing later overwrites theirs. The
  // 250000000 ns on python3.11 checks that sub-second time survives.
  SetTime(app + "/bin/python3.11", 1600000000, 250000000);
  SetTime(app + "/bin/python3", 1500000000);
  SetTime(app + "/lib64", 1400000000);
  SetTime(app + "/lib", 1300000000);
  SetTime(app + "/bin", 1200000000);
}

TEST(PackLinks, KeepsLinksInsideTheTreeAndTimesThroughListAndExtract) {
  ScratchDir const scratch;
  MakeLinkedTree(scratch.path());
  // The entry is given relative to app and is itself a link; it comes back as the "entry" line of
  // the listing.
  RunResult const pack =
      RunPack({"--entry", "bin/python3", "--output", scratch / "packed", scratch / "app"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  // The packer says which links it carried as copies, and only those.
  EXPECT_EQ(pack.err,
            "nestbox-pack: note: absolute -> " + scratch / "outside" +
                " leads outside the application directory: carried as a copy of what it "
                "points to\n"
                "nestbox-pack: note: climbing -> ../outside leads outside the application "
                "directory: carried as a copy of what it points to\n");

  // The short listing gives kind, mode, size and name. Entries appear in byte order of their
  // paths, each directory before its contents ("lib/..." sorts before "lib64" since '/' < '6"),
  // with the entry line last. Sizes trace the contents: "#!/bin/sh\n" is 10 bytes plus "echo
  // git\n" 9 = 19, and plus "echo python\n" 12 = 22.
  RunResult const list = RunPack({"--list", scratch / "packed"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> const expected = {
      "d 0755 .",
      "f 0644 7 absolute",  // leads out: carried as its file
      "d 0755 bin",
      "f 0755 19 bin/git",
      "h bin/git-add => bin/git",
      "l bin/python3 -> python3.11",
      "f 0755 22 bin/python3.11",
      "f 0644 7 climbing",
      "d 0755 lib",
      "l lib/libz.so.1 -> libz.so.1.2.13",
      "f 0644 4 lib/libz.so.1.2.13",
      "l lib64 -> lib",
      "entry bin/python3",
  };
  EXPECT_EQ(Lines(list.out), expected);

  RunResult const longList = RunPack({"--list", "--long", scratch / "packed"});
  ASSERT_EQ(longList.status, 0) << longList.err;
  std::vector<std::string> const longLines = Lines(longList.out);
  // Equal length lets the indexes below pick out ".", bin, bin/python3 and bin/python3.11 from the
  // same order as expected.
  ASSERT_EQ(longLines.size(), expected.size());
  // The top directory carries no time, so "-" stands in its time column.
  EXPECT_EQ(longLines[0], "d 0755 - .");
  EXPECT_EQ(longLines[2], "d 0755 2008-01-10T21:20:00Z bin");
  EXPECT_EQ(longLines[5], "l 2017-07-14T02:40:00Z bin/python3 -> python3.11");
  // 250000000 ns prints as the fraction .25, with trailing zeros dropped.
  EXPECT_EQ(longLines[6], "f 0755 22 2020-09-13T12:26:40.25Z bin/python3.11");

  // The target "out" does not exist yet, so extract creates it.
  ASSERT_EQ(RunPack({"--extract", scratch / "packed", scratch / "out"}).status, 0);
  std::string const out = scratch / "out";
  EXPECT_EQ(LinkText(out + "/bin/python3"), "python3.11");
  EXPECT_EQ(LinkText(out + "/lib64"), "lib");
  // Reading through lib64 shows that the directory link resolves to the extracted lib.
  EXPECT_EQ(ReadFile(out + "/lib64/libz.so.1"), "zlib");
  EXPECT_EQ(ReadFile(out + "/absolute"), "outside");
  // climbing, copied at pack time, extracts as a plain file rather than a link.
  EXPECT_EQ(LinkText(out + "/climbing"), "(not a link)");
  // An equal inode number means the hard link was recreated, not written as a second copy.
  EXPECT_EQ(StatusOf(out + "/bin/git").st_ino, StatusOf(out + "/bin/git-add").st_ino);
  struct stat const python = StatusOf(out + "/bin/python3.11");
  EXPECT_EQ(python.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(python.st_mtim.tv_nsec, 250000000);
  EXPECT_EQ(StatusOf(out + "/bin/python3").st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(StatusOf(out + "/lib64").st_mtim.tv_sec, 1400000000);
  // Checking bin's time shows it was set after its files were written; writing them afterwards
  // would have reset it.
  EXPECT_EQ(StatusOf(out + "/bin").st_mtim.tv_sec, 1200000000);  // after its contents
}

TEST(PackLinks, SourceDateEpochClampsTimesAndTheClassicStreamCopies) {
  ScratchDir const scratch;
  MakeLinkedTree(scratch.path());
  RunOptions clamped;
  // Only this pack run gets the variable; the extract run below does not.
  clamped.environment = {"SOURCE_DATE_EPOCH=1450000000"};
  ASSERT_EQ(RunPack({"--entry", "bin/python3", "--output", scratch / "clamped", scratch / "app"},
                    clamped)
                .status,
            0);
  ASSERT_EQ(RunPack({"--extract", scratch / "clamped", scratch / "out"}).status, 0);
  // python3.11 is later than the epoch (1600000000.25 > 1450000000), so its time is clamped to
  // exactly 1450000000 and its nanoseconds become 0.
  EXPECT_EQ(StatusOf(scratch / "out/bin/python3.11").st_mtim.tv_sec, 1450000000);
  EXPECT_EQ(StatusOf(scratch / "out/bin/python3.11").st_mtim.tv_nsec, 0);
  EXPECT_EQ(StatusOf(scratch / "out/lib").st_mtim.tv_sec, 1300000000);  // earlier: kept

  // A value that is not a number makes the pack fail with status 1 and a line naming the variable
  // and the value.
  clamped.environment = {"SOURCE_DATE_EPOCH=yesterday"};
  RunResult const refused = RunPack(
      {"--entry", "bin/python3", "--output", scratch / "refused", scratch / "app"}, clamped);
  EXPECT_EQ(refused.status, 1);
  ExpectOneLineNaming(refused.err, "SOURCE_DATE_EPOCH", "yesterday");

  // A link to a directory cannot be a copy.
  RunResult const dirLink = RunPack({"--classic-stream", "--entry", "bin/python3", "--output",
                                     scratch / "classic", scratch / "app"});
  // The classic stream has only directory and file records, so a link must become a copy, and
  // lib64 leads to a directory.
  EXPECT_EQ(dirLink.status, 1);
  ExpectOneLineNaming(dirLink.err, scratch / "app/lib64", "directory");
  // The anchored pattern "/lib64" drops just that link, after which the classic pack succeeds.
  RunResult const classic = RunPack({"--classic-stream", "--exclude", "/lib64", "--entry",
                                     "bin/python3", "--output", scratch / "classic", scratch / "app"});
  ASSERT_EQ(classic.status, 0) << classic.err;
  RunResult const list = RunPack({"--list", "--long", scratch / "classic"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Every record is a directory or a file, and each shows "-" in its time column because the
  // classic stream stores no times.
  for (std::string const& line : Lines(list.out)) {
    EXPECT_TRUE(line.rfind("entry ", 0) == 0 || line.rfind("d ", 0) == 0 || line.rfind("f ", 0) == 0)
        << line;
    EXPECT_TRUE(line.rfind("entry ", 0) == 0 || line.find(" - ") != std::string::npos) << line;
  }
  // The link bin/python3 is stored as a 22-byte copy of python3.11. The hard link git-add is
  // stored as a 19-byte copy of git.
  EXPECT_NE(list.out.find("f 0755 22 - bin/python3\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("f 0755 19 - bin/git-add\n"), std::string::npos) << list.out;
}

// --extract into an existing directory that someone else could add names
// to would let them plant a fifo (blocking the extraction), a link or a
// file that receives the contents: such a directory is refused untouched.
TEST(PackExtract, RefusesADirectoryOthersCouldPlantEntriesIn) {
  ScratchDir const scratch;
  MakeLinkedTree(scratch.path());
  ASSERT_EQ(RunPack({"--entry", "bin/python3", "--output", scratch / "packed", scratch / "app"})
                .status,
            0);
  struct Case {
    char const* what;
    mode_t mode;
    bool otherOwner;
    char const* problem;
  };
  Case const cases[] = {
      {"writable by others", 0777, false, "others can write"},
      {"writable by the group", 0770, false, "others can write"},
      {"sticky and open to all", 01777, false, "others can write"},
      {"another user's", 0700, true, "another user"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const dir = scratch / "target";
    MakeDir(dir, c.mode);
    if (c.otherOwner) {
      // Without root the "another user" case is skipped. The directory is removed so the next case
      // can create "target" again.
      if (::geteuid() != 0) {
        ASSERT_EQ(::rmdir(dir.c_str()), 0);
        continue;  // only root can give a directory away
      }
      // Hands the directory to uid and gid 65534, so it is not owned by the test's user.
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    // Each refusal must leave the directory empty, with nothing half-extracted.
    ExpectRefusal(RunPack({"--extract", scratch / "packed", dir}), 1, dir, c.problem);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{});
    // Removed so that the next case can create "target" with its own mode.
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
  }
  MakeDir(scratch / "mine", 0755);
  // The link points to an acceptable directory, yet it is refused because the named path is itself
  // a symbolic link.
  ASSERT_EQ(::symlink("mine", (scratch / "link").c_str()), 0);
  ExpectRefusal(RunPack({"--extract", scratch / "packed", scratch / "link"}), 1, scratch / "link",
                "symbolic link");
  RunResult const own = RunPack({"--extract", scratch / "packed", scratch / "mine"});
  ASSERT_EQ(own.status, 0) << own.err;
  // The extraction leaves the existing directory's own mode at 0755.
  EXPECT_EQ(StatusOf(scratch / "mine").st_mode & 07777, 0755u);
  EXPECT_EQ(LinkText(scratch / "mine/bin/python3"), "python3.11");
}

}  // namespace
}  // namespace packtest
