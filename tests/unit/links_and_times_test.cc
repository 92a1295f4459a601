// Symbolic links, hard links and modification times in a contents stream:
// what the one record parser accepts, how a walk writes them beneath the
// working directory and how a later run verifies them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "contents/contents_record.h"
#include "support/unique_fd.h"
#include "unit_support.h"
#include "workdir/extracted_app.h"

namespace {

// Every record the parser refuses raises this one message, so each invalid case below compares
// against it.
std::string const INVALID = RuntimeErrorLine("Invalid contents buffer");

// Reads records until ReadContentsRecord returns false and gives back what RaisedBy returns: an
// empty string when nothing was raised, which is what a valid case expects.
std::string ReadRecords(StreamBuilder const& stream) {
  return RaisedBy([&] {
    ContentsReader reader = stream.Reader();
    ContentsRecord record;
    while (ReadContentsRecord(reader, record)) {
    }
  });
}

// The directory descriptor lives in a UniqueFd, so it is closed when this returns. A failed open
// comes back as text instead of an exception, so the caller's string comparison shows it. With
// verifyOnly set, a later run checks an existing tree against the stream.
std::string Walk(StreamBuilder const& stream, std::string const& dirPath, bool verifyOnly) {
  UniqueFd dirFd(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return "cannot open " + dirPath;
  return RaisedBy([&] { ExtractedApp::ExtractContents(stream.Reader(), dirFd.get(), verifyOnly); });
}

// readlink does not end the text with a NUL, so the returned length bounds the string. A missing
// path or one that is not a link gives an empty string.
std::string LinkText(std::string const& path) {
  char text[4096];
  ssize_t const length = ::readlink(path.c_str(), text, sizeof text);
  return length < 0 ? "" : std::string(text, static_cast<std::size_t>(length));
}

// Uses lstat, so a symbolic link reports its own inode, mode and time rather than its target's.
struct stat LinkStatus(std::string const& path) {
  struct stat status {};
  Must(::lstat(path.c_str(), &status), "lstat");
  return status;
}

// Each case builds one stream. A valid stream reads to its end with nothing raised, and an invalid
// one raises INVALID.
TEST(LinkRecordsTest, ParserKeepsEveryLinkInsideTheTree) {
  struct Case {
    char const* what;
    StreamBuilder stream;
    bool valid;
  };
  Case cases[] = {
      {"link to a sibling", {}, true},
      {"link climbing as deep as it lies", {}, true},
      {"link to the top itself", {}, true},
      {"link climbing out of the top", {}, false},
      {"link climbing one level too far", {}, false},
      {"absolute link", {}, false},
      {"empty target", {}, false},
      {"climbing after a name, which may be a link", {}, false},
      {"link below a parent that climbs out", {}, false},
      {"hard link to a plain path", {}, true},
      {"hard link climbing", {}, false},
      {"hard link with an absolute target", {}, false},
      {"hard link with an empty component", {}, false},
      {"hard link to the build record", {}, false},
      {"times with nanoseconds", {}, true},
      {"times before 1970", {}, true},
      {"times with a whole second of nanoseconds", {}, false},
      {"times of the top", {}, false},
      {"times of a path that climbs to the top", {}, false},
      {"a link record cut in its target", {}, false},
      {"flag 2 is still a directory", {}, true},
  };
  cases[0].stream.Symlink("lib", "libz.so.1", "libz.so.1.2.13");
  // Two levels up from a/b is exactly the top, and c/d lies below it, so this is accepted.
  cases[1].stream.Symlink("a/b", "l", "../../c/d");
  // From a, ".." lands on the top itself, which is still inside the tree.
  cases[2].stream.Symlink("a", "top", "..");
  cases[3].stream.Symlink(".", "up", "../x");
  // Three levels up from a/b is one level past the top.
  cases[4].stream.Symlink("a/b", "l", "../../../c");
  cases[5].stream.Symlink(".", "etc", "/etc");
  cases[6].stream.Symlink(".", "none", "");
  // b could itself be a link, so text alone cannot settle where the ".." after it leads; the
  // parser refuses the target.
  cases[7].stream.Symlink("a", "l", "b/../../..");
  // The parent path a/../.. climbs out, so the link's name lies outside the tree.
  cases[8].stream.Symlink("a/../..", "l", "x");
  cases[9].stream.HardLink("bin", "git-add", "bin/git");
  cases[10].stream.HardLink(".", "h", "../outside");
  cases[11].stream.HardLink(".", "h", "/etc/passwd");
  // The doubled slash makes an empty component between bin and git.
  cases[12].stream.HardLink(".", "h", "bin//git");
  cases[13].stream.HardLink(".", "h", ".nestbox-build-id");
  // 999999999 is the largest nanosecond count allowed; case 16 adds one and reaches a whole
  // second, which is refused.
  cases[14].stream.Times("bin/git", 1700000000, 999999999);
  // A negative second count, one day before the epoch, is accepted.
  cases[15].stream.Times("old", -86400);
  cases[16].stream.Times("bin/git", 1700000000, 1000000000);
  cases[17].stream.Times(".", 1);
  // a/.. names the top as surely as "." does, and times of the top are refused either way.
  cases[18].stream.Times("a/..", 1);
  // The record is built by hand and the stream ends partway through its target.
  cases[19].stream.String("l").Flag('L').String(".").UInt32(10).Raw("short");
  // Flag 2 with mode 0755 still reads as a directory record.
  cases[20].stream.String("d").Flag(2).UInt32(0755);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadRecords(c.stream), c.valid ? "" : INVALID);
  }
}

// umask 0, so modes are what the walk asked for.
class LinksAndTimesTest : public ::testing::Test {
 protected:
  // A tree as nestbox-pack writes it for git: a directory with a program, a
  // second name of it, a link beside it, a link to a directory, and times,
  // the directories' after their contents.
  static StreamBuilder Tree() {
    // The times of bin follow the links made inside it, since making those links would change
    // bin's time again.
    StreamBuilder stream;
    stream.Directory(".")
        .Directory("bin")
        .File("bin", "git", "program", 0755)
        .Times("bin/git", 1600000000, 123456789)
        .HardLink("bin", "git-add", "bin/git")
        .Symlink("bin", "git-log", "git")
        .Times("bin/git-log", 1500000000, 5)
        .Times("bin", 1400000000, 7)
        .Symlink(".", "tools", "bin")
        .Times("tools", 1300000000);
    return stream;
  }

  TempDir dir;
  ScopedUmask scopedUmask{0};
};

TEST_F(LinksAndTimesTest, WritesLinksAndTimesThatTheNextRunVerifies) {
  // The first walk writes the tree; every check that follows reads what it wrote.
  ASSERT_EQ(Walk(Tree(), dir.Path(), false), "");

  EXPECT_EQ(LinkText(dir.Join("bin/git-log")), "git");
  EXPECT_EQ(LinkText(dir.Join("tools")), "bin");
  // Reading through tools follows the link to bin, so a link to a directory is usable.
  EXPECT_EQ(ReadWholeFile(dir.Join("tools/git-log")), "program");  // a link to a directory works
  struct stat const file = LinkStatus(dir.Join("bin/git"));
  struct stat const second = LinkStatus(dir.Join("bin/git-add"));
  // The same inode and a link count of 2 show that git-add is a second name of the file, not a
  // copy.
  EXPECT_EQ(file.st_ino, second.st_ino);
  EXPECT_EQ(file.st_nlink, 2u);
  // The walk gives the file 0700 although the stream carries 0755; umask 0 rules out the mask as
  // the cause.
  EXPECT_EQ(file.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(file.st_mtim.tv_nsec, 123456789);
  struct stat const link = LinkStatus(dir.Join("bin/git-log"));
  EXPECT_EQ(link.st_mtim.tv_sec, 1500000000);  // the link's own time
  EXPECT_EQ(link.st_mtim.tv_nsec, 5);
  // Set after the links were made inside it.
  struct stat const bin = LinkStatus(dir.Join("bin"));
  EXPECT_EQ(bin.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(bin.st_mtim.tv_nsec, 7);
  EXPECT_EQ(LinkStatus(dir.Join("tools")).st_mtim.tv_sec, 1300000000);
  // The working directory's own time is the launcher's.
  EXPECT_NE(LinkStatus(dir.Path()).st_mtim.tv_sec, 1300000000);

  // A verifying run over the untouched tree raises nothing.
  EXPECT_EQ(Walk(Tree(), dir.Path(), true), "");
  // An application may touch its files.
  timespec const now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  Must(::utimensat(AT_FDCWD, dir.Join("bin/git").c_str(), now, 0), "utimensat");
  Must(::utimensat(AT_FDCWD, dir.Join("tools").c_str(), now, AT_SYMLINK_NOFOLLOW), "utimensat");
  // Verification still passes once the file's and the link's times are set to now, so times are
  // not compared.
  EXPECT_EQ(Walk(Tree(), dir.Path(), true), "");
}

TEST_F(LinksAndTimesTest, VerificationFindsEveryChangeOfALink) {
  struct Case {
    char const* what;
    std::function<void(TempDir const&)> change;
    std::string expected;
  };
  // A link replaced by a file is checked only by this message (see the comment below), since its
  // error code may differ.
  std::string const notOwnersOfLink =
      SystemErrorLine(EINVAL, "We are not owners of the symbolic link");
  Case const cases[] = {
      {"link pointing elsewhere",
       [](TempDir const& d) {
         Must(::unlink(d.Join("bin/git-log").c_str()), "unlink");
         MakeSymlink("git-add", d.Join("bin/git-log"));
       },
       SystemErrorLine(EINVAL, "Unexpected symbolic link target")},
      {"link replaced by its file",
       [](TempDir const& d) {
         Must(::unlink(d.Join("bin/git-log").c_str()), "unlink");
         WriteWholeFile(d.Join("bin/git-log"), "program", 0700);
       },
       notOwnersOfLink},
      {"link missing",
       [](TempDir const& d) { Must(::unlink(d.Join("tools").c_str()), "unlink"); },
       SystemErrorLine(ENOENT, "We are not owners of the symbolic link")},
      {"hard link replaced by a copy",
       [](TempDir const& d) {
         Must(::unlink(d.Join("bin/git-add").c_str()), "unlink");
         WriteWholeFile(d.Join("bin/git-add"), "program", 0700);
       },
       SystemErrorLine(EPERM, "We are not owners of the file")},
      {"a third name of the file",
       [](TempDir const& d) {
         // A third name raises the file's link count to 3, and verification refuses it.
         Must(::link(d.Join("bin/git").c_str(), d.Join("extra").c_str()), "link");
       },
       SystemErrorLine(EPERM, "We are not owners of the file")},
      {"hard link replaced by a symbolic one",
       [](TempDir const& d) {
         Must(::unlink(d.Join("bin/git-add").c_str()), "unlink");
         MakeSymlink("git", d.Join("bin/git-add"));
       },
       SystemErrorLine(EINVAL, "We are not owners of the file")},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh directory, writes the tree into it, applies its change and then
    // verifies.
    TempDir target;
    ASSERT_EQ(Walk(Tree(), target.Path(), false), "");
    c.change(target);
    std::string const raised = Walk(Tree(), target.Path(), true);
    // The error code of a type mismatch is the walk's own choice; the
    // message is what must not change.
    if (c.expected == notOwnersOfLink) {
      EXPECT_NE(raised.find("We are not owners of the symbolic link"), std::string::npos) << raised;
    } else {
      EXPECT_EQ(raised, c.expected);
    }
  }
}

TEST_F(LinksAndTimesTest, NothingIsWrittenOrDatedThroughALink) {
  struct Case {
    char const* what;
    StreamBuilder stream;
    std::string expected;
  };
  Case cases[] = {
      {"file below a carried link", {}, SystemErrorLine(ELOOP, "Failed to open file")},
      {"link below a carried link", {}, SystemErrorLine(ELOOP, "Failed to create symbolic link")},
      {"link over an existing link", {}, SystemErrorLine(EEXIST, "Failed to create symbolic link")},
      {"times through a link", {}, SystemErrorLine(ELOOP, "Failed to set modification time")},
      {"hard link to a link", {}, SystemErrorLine(EPERM, "Failed to create hard link")},
      {"hard link through a link", {}, SystemErrorLine(ELOOP, "Failed to create hard link")},
      {"hard link to a missing file", {}, SystemErrorLine(ENOENT, "Failed to create hard link")},
      {"link named as the build record", {}, INVALID},
  };
  // l points to d, so the file l/f would land in d; the walk refuses with ELOOP instead.
  cases[0].stream.Directory(".").Directory("d").Symlink(".", "l", "d").File("l", "f", "x");
  cases[1].stream.Directory(".").Directory("d").Symlink(".", "l", "d").Symlink("l", "m", "x");
  // A second link under the same name is not replaced: the walk raises EEXIST.
  cases[2].stream.Directory(".").Symlink(".", "l", "a").Symlink(".", "l", "b");
  cases[3].stream.Directory(".").Directory("d").File("d", "f", "x").Symlink(".", "l", "d").Times(
      "l/f", 1);
  // A hard link whose target is a symbolic link is refused with EPERM.
  cases[4].stream.Directory(".").Symlink(".", "l", "x").HardLink(".", "h", "l");
  cases[5].stream.Directory(".").Directory("d").File("d", "f", "x").Symlink(".", "l", "d").HardLink(
      ".", "h", "l/f");
  // f is never written, so the hard link has no file to name.
  cases[6].stream.Directory(".").HardLink(".", "h", "f");
  // The build record's name is refused by the parser, before anything is written.
  cases[7].stream.Directory(".").Symlink(".", ".nestbox-build-id", "x");
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    EXPECT_EQ(Walk(c.stream, target.Path(), false), c.expected);
    // d/f exists only in the times and hard-link cases. There, a link count of 1 and a time other
    // than 1 show that the failed step reached it by no route.
    if (Exists(target.Join("d/f"))) {
      EXPECT_EQ(LinkStatus(target.Join("d/f")).st_nlink, 1u);
      EXPECT_NE(LinkStatus(target.Join("d/f")).st_mtim.tv_sec, 1);
    }
  }
}

// Erasure removes links as links: neither a carried link to a directory of
// the tree nor one planted to a directory outside it is followed.
TEST_F(LinksAndTimesTest, ErasureRemovesLinksWithoutFollowingThem) {
  TempDir outside;
  WriteWholeFile(outside.Join("keep"), "outside");
  ASSERT_EQ(Walk(Tree(), dir.Path(), false), "");
  // Planted after the walk, this link leads to a directory outside the tree that erasure must
  // leave alone.
  MakeSymlink(outside.Path(), dir.Join("bin/planted"));
  UniqueFd dirFd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirFd);
  // Erasure works on the directory descriptor and raises nothing.
  EXPECT_EQ(RaisedBy([&] { ExtractedApp::EraseDirContents(dirFd.get()); }), "");
  EXPECT_FALSE(Exists(dir.Join("bin")));
  EXPECT_FALSE(Exists(dir.Join("tools")));
  // The outside file is intact, so neither the planted link nor tools was followed.
  EXPECT_EQ(ReadWholeFile(outside.Join("keep")), "outside");
}

}  // namespace
