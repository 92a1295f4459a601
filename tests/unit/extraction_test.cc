/*
 * Tests how a contents stream is written into a working directory and how a filled directory is
 * verified against it. StreamBuilder composes the records, and Extract opens the directory and
 * runs ExtractedApp::ExtractContents, either writing (verifyOnly false) or only checking (true).
 * Extract returns the line that was raised, or "" on success. The cases cover which mode bits take
 * effect, exact file bytes, names that climb out or run through links, streams that end inside a
 * record, and short writes. ExtractContentsExclusively must refuse anything already standing at an
 * entry's name. Each verification case first writes a reference tree, then changes one thing in
 * it, and expects a report with the tree left unchanged.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>

#include "contents/extraction.h"
#include "support/paths.h"
#include "support/unique_fd.h"
#include "unit_support.h"
#include "workdir/extracted_app.h"

namespace {

// The same line that a malformed stream raises during the launcher's own extraction.
std::string const INVALID = RuntimeErrorLine("Invalid contents buffer");

// Formats the failure that verification raises when a file is not the one it wrote; the
// errorNumber tells why.
std::string NotOwnersOfFileLine(int errorNumber) {
  return SystemErrorLine(errorNumber, "We are not owners of the file");
}

// Deterministic bytes in the range 0 to 250, for example 7 at index 0 and 38 at index 1. The i /
// 4096 term shifts each 4096-byte block, so a block written at the wrong offset or written twice
// shows as a mismatch.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 31 + i / 4096 + 7) % 251);
  }
  return data;
}

UniqueFd OpenDirectory(std::string const& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A directory that cannot be opened yields a "cannot open" text that matches no expected line, so
// such a setup fault fails the case.
std::string Extract(StreamBuilder const& stream, std::string const& dirPath,
                    bool verifyOnly) {
  UniqueFd dirFd = OpenDirectory(dirPath);
  if (!dirFd) return "cannot open " + dirPath;
  return RaisedBy([&] {
    ExtractedApp::ExtractContents(stream.Reader(), dirFd.get(), verifyOnly);
  });
}

// umask 0 unless a case says otherwise, so the modes left behind are exactly
// what extraction asked for.
class ExtractionTest : public ::testing::Test {
 protected:
  std::string Write(StreamBuilder const& stream) {
    return Extract(stream, dir.Path(), false);
  }
  std::string Verify(StreamBuilder const& stream) {
    return Extract(stream, dir.Path(), true);
  }

  TempDir dir;
  ScopedUmask scopedUmask{0};
};

// The directory is set to 0777 first, so any chmod from the "." record would show in the snapshot.
// The record neither creates nor changes the directory itself.
TEST_F(ExtractionTest, TopLevelRecordAloneTouchesNothing) {
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  std::string const before = SnapshotTree(dir.Path());
  StreamBuilder stream;
  stream.Directory(".", 0755);
  EXPECT_EQ(Write(stream), "");
  EXPECT_EQ(SnapshotTree(dir.Path()), before);
  // The working directory itself is not checked against the record either.
  EXPECT_EQ(Verify(stream), "");
}

// Only the owner's bits of the stored mode are kept, and the umask still applies. For example 0755
// gives 0700, and 0755 with umask 0277 gives 0700 & ~0277 = 0500. Set-id and sticky bits are
// dropped, and 0 stays 0.
TEST_F(ExtractionTest, OnlyTheOwnersBitsOfAStoredModeTakeEffect) {
  struct Case {
    std::uint32_t stored;
    mode_t mask;
    int expected;
  };
  Case const cases[] = {
      {0755, 0, 0700},  {0644, 0, 0600},    {04755, 0, 0700},
      {02770, 0, 0700}, {01777, 0, 0700},   {0500, 0, 0500},
      {0, 0, 0},        {0755, 0277, 0500}, {0644, 0077, 0600},
  };
  int index = 0;
  for (Case const& c : cases) {
    // The directory is shared by all cases, so each case names its entries by index (d0, f0, and
    // so on) so that no earlier result is found instead.
    std::string const name = std::to_string(index++);
    SCOPED_TRACE("stored " + std::to_string(c.stored) + " case " + name);
    StreamBuilder stream;
    stream.Directory(".").Directory("d" + name, c.stored).File(".", "f" + name,
                                                               "x", c.stored);
    ::umask(c.mask);
    EXPECT_EQ(Write(stream), "");
    EXPECT_EQ(ModeOf(dir.Join("d" + name)), c.expected);
    EXPECT_EQ(ModeOf(dir.Join("f" + name)), c.expected);
  }
}

TEST_F(ExtractionTest, WritesNestedEntriesWithTheirExactBytes) {
  // Files of exactly 1 MiB, 1 MiB + 1 and 3 MiB + 5 bytes check that bytes around large boundaries
  // land in place and that no tail is lost.
  std::string const big = Pattern((3u << 20) + 5);
  StreamBuilder stream;
  stream.Directory(".")
      .Directory("lib")
      .Directory("lib/deep")
      .File(".", "run", "#!/bin/sh\n", 0755)
      .File("lib", "empty", "")
      .File("lib/deep", "one-mib", Pattern(1u << 20))
      .File("lib/deep", "one-mib-plus", Pattern((1u << 20) + 1))
      .File(".", "big", big, 0644);
  ASSERT_EQ(Write(stream), "");
  EXPECT_EQ(ReadWholeFile(dir.Join("run")), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(dir.Join("run")), 0700);
  EXPECT_TRUE(Exists(dir.Join("lib/empty")));
  EXPECT_EQ(ReadWholeFile(dir.Join("lib/empty")), "");
  EXPECT_EQ(ReadWholeFile(dir.Join("lib/deep/one-mib")), Pattern(1u << 20));
  EXPECT_EQ(ReadWholeFile(dir.Join("lib/deep/one-mib-plus")),
            Pattern((1u << 20) + 1));
  EXPECT_EQ(ReadWholeFile(dir.Join("big")), big);
  // A directory recorded without an explicit mode ends as 0700, like "run", whose stored 0755
  // became 0700.
  EXPECT_EQ(ModeOf(dir.Join("lib/deep")), 0700);

  // What was written verifies; a second write over it replaces the files.
  EXPECT_EQ(Verify(stream), "");
  // The replacement is longer than the recorded 10 bytes, so the second write must also shorten
  // the file, not just overwrite its start.
  WriteWholeFile(dir.Join("run"), std::string(100, 'z'), 0700);
  EXPECT_EQ(Write(stream), "");
  EXPECT_EQ(ReadWholeFile(dir.Join("run")), "#!/bin/sh\n");
}

// An existing "kept" keeps its 0755 even though the record asks for 0700. An existing regular file
// "plain" also passes as a directory record without error.
TEST_F(ExtractionTest, ExistingEntryCountsAsACreatedDirectory) {
  MakeDirectory(dir.Join("kept"), 0755);
  WriteWholeFile(dir.Join("plain"), "data");
  StreamBuilder stream;
  stream.Directory("kept", 0700).Directory("plain");
  EXPECT_EQ(Write(stream), "");
  EXPECT_EQ(ModeOf(dir.Join("kept")), 0755);

  // Only placing a file under "plain" fails, with ENOTDIR from the open, and plain's own data
  // stays as it was.
  stream.File("plain", "f", "x");
  EXPECT_EQ(Write(stream), SystemErrorLine(ENOTDIR, "Failed to open file"));
  EXPECT_EQ(ReadWholeFile(dir.Join("plain")), "data");
}

// nestbox-pack --extract writes into a directory of the caller's: whatever
// stands at an entry's name already (planted there, or left by anything)
// stops the walk at once, is neither opened nor followed, and stays as it was.
TEST_F(ExtractionTest, ExclusiveExtractionRefusesEveryExistingEntry) {
  struct Case {
    char const* what;
    std::function<void(std::string const&)> plant;  // at dir/"name"
    std::function<void(StreamBuilder&)> record;      // an entry named "name"
    std::string expected;
  };
  std::function<void(StreamBuilder&)> const file = [](StreamBuilder& s) { s.File(".", "name", "payload"); };
  std::function<void(StreamBuilder&)> const directory = [](StreamBuilder& s) { s.Directory("name"); };
  std::function<void(StreamBuilder&)> const symlink = [](StreamBuilder& s) { s.Symlink(".", "name", "elsewhere"); };
  std::string const fileFailure = SystemErrorLine(EEXIST, "Failed to open file");
  Case const cases[] = {
      {"a fifo at a file's name (it would block an open)",
       [](std::string const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, file, fileFailure},
      {"a file open to all at a file's name",
       [](std::string const& p) { WriteWholeFile(p, "theirs", 0666); }, file, fileFailure},
      {"a link at a file's name",
       [](std::string const& p) { MakeSymlink("/nonexistent/target", p); }, file, fileFailure},
      {"a directory at a directory's name",
       [](std::string const& p) { MakeDirectory(p, 0777); }, directory,
       SystemErrorLine(EEXIST, "Failed to create directory: 'name'")},
      {"a file at a link's name",
       [](std::string const& p) { WriteWholeFile(p, "theirs", 0666); }, symlink,
       SystemErrorLine(EEXIST, "Failed to create symbolic link")},
  };
  // Each case plants into a fresh directory, so one case's leftovers cannot decide another. The
  // snapshot shows that the planted entry was not touched.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    c.plant(target.Join("name"));
    std::string const before = SnapshotTree(target.Path());
    StreamBuilder stream;
    stream.Directory(".");
    c.record(stream);
    UniqueFd dirFd = OpenDirectory(target.Path());
    ASSERT_TRUE(dirFd);
    EXPECT_EQ(RaisedBy([&] { ExtractContentsExclusively(stream.Reader(), dirFd.get()); }),
              c.expected);
    EXPECT_EQ(SnapshotTree(target.Path()), before);
  }

  // The same streams into an empty directory write their entries.
  for (auto const* record : {&file, &directory, &symlink}) {
    TempDir target;
    StreamBuilder stream;
    stream.Directory(".");
    (*record)(stream);
    UniqueFd dirFd = OpenDirectory(target.Path());
    EXPECT_EQ(RaisedBy([&] { ExtractContentsExclusively(stream.Reader(), dirFd.get()); }), "");
    struct stat status {};
    EXPECT_EQ(::lstat(target.Join("name").c_str(), &status), 0);
  }
}

// The parent "a" is never created implicitly: the nested record fails with ENOENT and leaves no
// "a" behind.
TEST_F(ExtractionTest, NestedDirectoryNeedsItsParentsRecord) {
  StreamBuilder stream;
  stream.Directory(".").Directory("a/b");
  EXPECT_EQ(Write(stream),
            SystemErrorLine(ENOENT, "Failed to create directory: 'a/b'"));
  EXPECT_EQ(SnapshotTree(dir.Path()).find("a"), std::string::npos);
}

// "Failed to create directory: '" is 29 characters and the closing quote one
// more, so a name of 993 characters makes the longest message that fits.
TEST_F(ExtractionTest, DirectoryMessageIsCutTo1023Characters) {
  // The name is "missing/" plus nameLength - 8 letters, so the message is 30 + nameLength
  // characters long. 992 gives 1022 and 993 gives exactly 1023, both whole. 994 gives 1024 and is
  // cut to 1023, as is 3000.
  for (std::size_t nameLength : {992u, 993u, 994u, 3000u}) {
    SCOPED_TRACE(nameLength);
    std::string const name = "missing/" + std::string(nameLength - 8, 'a');
    std::string const full = "Failed to create directory: '" + name + "'";
    StreamBuilder stream;
    stream.Directory(name);
    EXPECT_EQ(Write(stream), SystemErrorLine(ENOENT, full.substr(0, 1023)));
  }
}

// Each case appends one broken record to a complete stream: a file header that promises 10 bytes
// but is given 5, a bare name, or a name and flag followed by a short mode.
TEST_F(ExtractionTest, StreamCutInsideARecordKeepsWhatWasWritten) {
  StreamBuilder whole;
  whole.Directory(".").Directory("d").File("d", "f", "abc");
  struct Case {
    char const* what;
    // Every case copies the complete stream, so "d/f" is always written before the broken record
    // is met.
    StreamBuilder stream;
  };
  Case cases[] = {
      {"data runs past the end", whole},
      {"only a name", whole},
      {"mode cut short", whole},
  };
  cases[0].stream.FileHeader(".", "g", 10).Raw("short");
  cases[1].stream.String("g");
  cases[2].stream.String("g").Flag(1).Raw("\xed\x01");
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    EXPECT_EQ(Extract(c.stream, target.Path(), false), INVALID);
    // What was written before the fault stays, and the broken entry "g" is never created.
    // Verifying the same stream raises the same line.
    EXPECT_EQ(ReadWholeFile(target.Join("d/f")), "abc");
    EXPECT_FALSE(Exists(target.Join("g")));
    EXPECT_EQ(Extract(c.stream, target.Path(), true), INVALID);
  }
}

// Paths are resolved beneath the working directory without following any
// symbolic link: nothing outside it is written, whatever was planted inside.
TEST_F(ExtractionTest, NeverWritesThroughALinkOrOutOfTheDirectory) {
  TempDir outside;
  WriteWholeFile(outside.Join("target"), "keep");
  // The outside directory is a sibling of every target, so "../" plus its name leads straight into
  // it from any target.
  std::string const outsideName = GetName(outside.Path());
  std::string const outsideBefore = SnapshotTree(outside.Path());

  struct Case {
    char const* what;
    std::function<void(TempDir const&)> plant;
    StreamBuilder stream;
    std::string expected;
  };
  Case cases[] = {
      {"file is a link to a file",
       [&](TempDir const& d) { MakeSymlink(outside.Join("target"), d.Join("f")); },
       {}, SystemErrorLine(ELOOP, "Failed to open file")},
      {"file is a dangling link",
       [&](TempDir const& d) { MakeSymlink(outside.Join("new"), d.Join("f")); },
       {}, SystemErrorLine(ELOOP, "Failed to open file")},
      {"parent directory is a link",
       [&](TempDir const& d) { MakeSymlink(outside.Path(), d.Join("d")); },
       {}, SystemErrorLine(ELOOP, "Failed to open file")},
      {"nested directory under a link",
       [&](TempDir const& d) { MakeSymlink(outside.Path(), d.Join("d")); },
       {}, SystemErrorLine(ELOOP, "Failed to create directory: 'd/e'")},
      {"file name climbs out", [](TempDir const&) {}, {},
       SystemErrorLine(EXDEV, "Failed to open file")},
      {"directory name climbs out", [](TempDir const&) {}, {},
       SystemErrorLine(EXDEV, "Failed to create directory: '../" +
                                  outsideName + "/e'")},
      // Found by fuzzing: the kernel reads a name only up to a NUL byte, so
      // "..\0" is ".." to it, whatever a check of the whole name concluded.
      {"directory name climbs out behind a NUL byte", [](TempDir const&) {}, {},
       SystemErrorLine(EINVAL, "Failed to create directory: '..'")},
      {"file's parent climbs out behind a NUL byte", [](TempDir const&) {}, {},
       SystemErrorLine(EINVAL, "Failed to open file")},
  };
  cases[0].stream.File(".", "f", "new");
  cases[1].stream.File(".", "f", "new");
  cases[2].stream.Directory("d").File("d", "new", "x");
  cases[3].stream.Directory("d").Directory("d/e");
  // A stored name may hold "/" and "..": this file's name alone leads out of the target and must
  // be refused with EXDEV.
  cases[4].stream.File(".", "../" + outsideName + "/new", "x");
  cases[5].stream.Directory("../" + outsideName + "/e");
  // Three bytes "..\0" and then "/" and the outside name. Expected is EINVAL, not a write through
  // "..".
  std::string const nulParent = std::string("..\0", 3) + "/" + outsideName;
  cases[6].stream.Directory(nulParent + "/e");
  cases[7].stream.File(nulParent, "new", "x");

  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    c.plant(target);
    EXPECT_EQ(Extract(c.stream, target.Path(), false), c.expected);
    // Whatever the case raises, the outside tree must still match its snapshot, so no case may
    // have written through.
    EXPECT_EQ(SnapshotTree(outside.Path()), outsideBefore);
  }
}

// Every name is joined below the working directory as stored: an empty name
// or parent, or one that starts with '/', still names an entry inside it
// ("work" + "/" + "/x" is "work//x"), so none of them is refused.
TEST_F(ExtractionTest, UnusualNamesStayBelowTheDirectory) {
  struct Case {
    char const* what;
    StreamBuilder stream;
    char const* created;  // relative to the directory; "" for none
  };
  Case cases[] = {
      {"empty directory name", {}, ""},
      {"directory with a leading slash", {}, "x"},
      {"file with an empty parent", {}, "f"},
      {"file in a parent with a leading slash", {}, "x/f"},
      {"file in a parent with a trailing slash", {}, "x/f"},
  };
  // An empty name creates nothing that can be looked up, which is why its expected path is "".
  cases[0].stream.Directory("");
  cases[1].stream.Directory("/x");
  cases[2].stream.File("", "f", "1");
  // "/x" is joined as "work//x", so the file lands in the recorded "x" and not at the root of the
  // file system.
  cases[3].stream.Directory("x").File("/x", "f", "1");
  cases[4].stream.Directory("x").File("x/", "f", "1");
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    EXPECT_EQ(Extract(c.stream, target.Path(), false), "");
    // Skipped for the empty directory name, since there is nothing to look up.
    if (*c.created != '\0') {
      EXPECT_TRUE(Exists(target.Join(c.created)));
    }
    // Verification joins names the same way, so each stream that wrote also verifies.
    EXPECT_EQ(Extract(c.stream, target.Path(), true), "");
  }
}

// Verifying opens nothing through a link, at any depth: also where a path
// runs through a directory that no record of the stream names, and so was
// never checked on its own.
TEST_F(ExtractionTest, VerifyingNeverFollowsALinkAtAnyDepth) {
  struct Case {
    char const* what;
    StreamBuilder stream;
    std::string expected;
  };
  Case cases[] = {
      {"file below an unrecorded link", {}, NotOwnersOfFileLine(ELOOP)},
      {"file below a recorded directory's unrecorded link", {}, NotOwnersOfFileLine(ELOOP)},
      {"file below a real unrecorded directory", {}, ""},
  };
  // "x" is a link to "real", so "x/f" reaches the real file "real/f" with the right contents. Only
  // refusing to follow the link makes this fail with ELOOP.
  cases[0].stream.Directory(".").File(".", "x/f", "abc", 0600);
  cases[1].stream.Directory(".").Directory("d").File("d", "x/f", "abc", 0600);
  // "d/real" is a real directory that no record names, and passing through it is accepted.
  cases[2].stream.Directory(".").Directory("d").File("d", "real/f", "abc", 0600);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    MakeDirectory(target.Join("real"));
    WriteWholeFile(target.Join("real/f"), "abc");
    MakeSymlink("real", target.Join("x"));
    MakeDirectory(target.Join("d"));
    MakeDirectory(target.Join("d/real"));
    WriteWholeFile(target.Join("d/real/f"), "abc");
    MakeSymlink("real", target.Join("d/x"));
    EXPECT_EQ(Extract(c.stream, target.Path(), true), c.expected);
  }
}

// RLIMIT_FSIZE makes the kernel write only part of a request and refuse the
// next one with EFBIG (SIGXFSZ ignored): the walk must ask again for the rest
// and report the refusal, closing the file first.
TEST_F(ExtractionTest, ShortWriteIsContinuedAndAFailedWriteReported) {
  StreamBuilder stream;
  stream.Directory(".").File(".", "f", Pattern(3000));
  std::string const path = dir.Join("f");
  UniqueFd const dirFd = OpenDirectory(dir.Path());
  ASSERT_TRUE(dirFd);
  // The limit is lowered in a child process, so the test process keeps its own file size limit.
  ChildResult const child = RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 1000;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("rlimit");
    int const fdsBefore = CountOpenFds();
    std::string const raised = RaisedBy([&] {
      ExtractedApp::ExtractContents(stream.Reader(), dirFd.get(), false);
    });
    // "fds left 0" shows that the file was closed despite the failure. The size shows that exactly
    // the 1000 bytes allowed were written before EFBIG.
    return raised + " | fds left " +
           std::to_string(CountOpenFds() - fdsBefore) + " | size " +
           std::to_string(std::filesystem::file_size(path));
  });
  EXPECT_EQ(child.output, SystemErrorLine(EFBIG, "Failed to write to file") +
                              " | fds left 0 | size 1000");
  // The part that was written holds the stream's first 1000 bytes, so the first short write was
  // taken as written and not repeated.
  EXPECT_EQ(ReadWholeFile(path), Pattern(1000));
}

// Verification of a directory that an earlier run filled. Each case changes
// one thing in a freshly written tree; verifying must report it (or accept
// it) and change nothing.
struct TamperCase {
  // Used as the test name through PrintTo and the name generator, so it must be a valid
  // identifier.
  char const* name;
  // Returns a reason to skip, or "" when the change was made.
  std::function<std::string(TempDir const&)> tamper;
  // A function rather than a string, so that the expected line is built only when the case runs.
  std::function<std::string()> expected;
};

// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(TamperCase const& tamperCase, std::ostream* out) {
  *out << tamperCase.name;
}

std::string NotOwnersOfFile(int errorNumber) {
  return SystemErrorLine(errorNumber, "We are not owners of the file");
}
std::string NotOwnersOfDirectory(int errorNumber) {
  return SystemErrorLine(errorNumber, "We are not owners of the directory");
}
std::string UnexpectedSize() {
  return SystemErrorLine(EINVAL, "Unexpected file size");
}

// A failing lchown becomes a reason to skip, so the case is skipped when the test does not run as
// root.
std::string Chown(std::string const& path) {
  if (::lchown(path.c_str(), 65534, 65534) != 0) {
    return "cannot give a file to another user (needs root)";
  }
  return "";
}

std::string Done() { return ""; }

// "SameSizeOtherBytes" passing shows that verification compares sizes, not contents, and
// "WorkingDirectoryShared" passing shows that the working directory's own mode is not checked.
// Links that stand in for files or directories are refused rather than followed.
TamperCase const TAMPER_CASES[] = {
    {"Untouched", [](TempDir const&) { return Done(); }, [] { return ""; }},
    {"SameSizeOtherBytes",
     [](TempDir const& d) {
       WriteWholeFile(d.Join("top"), "54321");
       return Done();
     },
     [] { return ""; }},
    {"WorkingDirectoryShared",
     [](TempDir const& d) {
       Must(::chmod(d.Path().c_str(), 0777), "chmod");
       return Done();
     },
     [] { return ""; }},
    {"FileGroupReadable",
     [](TempDir const& d) {
       Must(::chmod(d.Join("top").c_str(), 0640), "chmod");
       return Done();
     },
     [] { return NotOwnersOfFile(EPERM); }},
    {"FileOthersExecutable",
     [](TempDir const& d) {
       Must(::chmod(d.Join("d/e/deep").c_str(), 0601), "chmod");
       return Done();
     },
     [] { return NotOwnersOfFile(EPERM); }},
    {"FileMissing",
     [](TempDir const& d) {
       Must(::unlink(d.Join("top").c_str()), "unlink");
       return Done();
     },
     [] { return NotOwnersOfFile(ENOENT); }},
    {"FileOfAnotherUser",
     [](TempDir const& d) { return Chown(d.Join("top")); },
     [] { return NotOwnersOfFile(EPERM); }},
    {"FileWithASecondName",
     [](TempDir const& d) {
       // A second hard link raises the file's link count to 2, which verification refuses with
       // EPERM even though the owner, mode and size are unchanged.
       Must(::link(d.Join("top").c_str(), d.Join("d/alias").c_str()), "link");
       return Done();
     },
     [] { return NotOwnersOfFile(EPERM); }},
    {"FileIsADirectory",
     [](TempDir const& d) {
       Must(::unlink(d.Join("top").c_str()), "unlink");
       MakeDirectory(d.Join("top"));
       return Done();
     },
     [] { return NotOwnersOfFile(EINVAL); }},
    {"FileIsALinkToAPrivateCopy",
     [](TempDir const& d) {
       WriteWholeFile(d.Join("copy"), "12345");
       Must(::unlink(d.Join("top").c_str()), "unlink");
       MakeSymlink("copy", d.Join("top"));
       return Done();
     },
     [] { return NotOwnersOfFile(EINVAL); }},
    {"FileOneByteLonger",
     [](TempDir const& d) {
       WriteWholeFile(d.Join("top"), "123456");
       return Done();
     },
     [] { return UnexpectedSize(); }},
    {"FileOneByteShorter",
     [](TempDir const& d) {
       WriteWholeFile(d.Join("top"), "1234");
       return Done();
     },
     [] { return UnexpectedSize(); }},
    {"EmptyFileGrew",
     [](TempDir const& d) {
       WriteWholeFile(d.Join("empty"), "x");
       return Done();
     },
     [] { return UnexpectedSize(); }},
    {"DirectoryMissing",
     [](TempDir const& d) {
       Must(::unlink(d.Join("d/e/deep").c_str()), "unlink");
       Must(::rmdir(d.Join("d/e").c_str()), "rmdir");
       return Done();
     },
     [] { return NotOwnersOfDirectory(ENOENT); }},
    {"DirectoryGroupSearchable",
     [](TempDir const& d) {
       Must(::chmod(d.Join("d").c_str(), 0710), "chmod");
       return Done();
     },
     [] { return NotOwnersOfDirectory(EPERM); }},
    {"DirectoryOfAnotherUser",
     [](TempDir const& d) { return Chown(d.Join("d")); },
     [] { return NotOwnersOfDirectory(EPERM); }},
    {"DirectoryIsAFile",
     [](TempDir const& d) {
       Must(::unlink(d.Join("d/e/deep").c_str()), "unlink");
       Must(::rmdir(d.Join("d/e").c_str()), "rmdir");
       WriteWholeFile(d.Join("d/e"), "");
       return Done();
     },
     [] { return NotOwnersOfDirectory(ENOTDIR); }},
    {"NestedDirectoryIsALinkToAPrivateCopy",
     [](TempDir const& d) {
       Must(::rename(d.Join("d/e").c_str(), d.Join("e-copy").c_str()), "rename");
       MakeSymlink("../e-copy", d.Join("d/e"));
       return Done();
     },
     [] { return NotOwnersOfDirectory(ENOTDIR); }},
    {"DirectoryIsALinkToAPrivateCopy",
     [](TempDir const& d) {
       Must(::rename(d.Join("d").c_str(), d.Join("d-copy").c_str()), "rename");
       MakeSymlink("d-copy", d.Join("d"));
       return Done();
     },
     [] { return NotOwnersOfDirectory(ENOTDIR); }},
};

class VerificationTest : public ::testing::TestWithParam<TamperCase> {
 protected:
  // "deep" is stored as 0644 and, under the fixture's umask 0, is written as 0600. That is why the
  // tamper cases that add group or other bits are caught.
  static StreamBuilder Reference() {
    StreamBuilder stream;
    stream.Directory(".")
        .Directory("d")
        .Directory("d/e")
        .File(".", "top", "12345")
        .File("d/e", "deep", "abc", 0644)
        .File(".", "empty", "");
    return stream;
  }

  TempDir dir;
  ScopedUmask scopedUmask{0};
};

TEST_P(VerificationTest, ReportsTheChangeAndChangesNothing) {
  ASSERT_EQ(Extract(Reference(), dir.Path(), false), "");
  std::string const skip = GetParam().tamper(dir);
  if (!skip.empty()) GTEST_SKIP() << skip;
  // The snapshot is taken after tampering, so it shows that verification itself changes nothing,
  // even where it fails.
  std::string const before = SnapshotTree(dir.Path());
  EXPECT_EQ(Extract(Reference(), dir.Path(), true), GetParam().expected());
  EXPECT_EQ(SnapshotTree(dir.Path()), before);
}

// What another mount shows inside the directory is not the directory's own,
// whatever its owner and modes. (Not in the re-runs without statx: fstatat
// does not tell the mount.)
TEST(VerificationMountTest, AnEntryOnAnotherMountFails) {
  struct Case {
    char const* what;
    char const* mountPoint;
    char const* source;  // bind-mounted from the tree; nullptr: a fresh tmpfs
    std::string expected;
  };
  Case const cases[] = {
      {"no mount", nullptr, nullptr, ""},
      {"a private copy bound over a file", "top", "top-copy",
       SystemErrorLine(EXDEV, "We are not owners of the file")},
      {"a private copy bound over a directory", "d/e", "e-copy",
       SystemErrorLine(EXDEV, "We are not owners of the directory")},
      {"a tmpfs over a directory", "d", nullptr,
       SystemErrorLine(EXDEV, "We are not owners of the directory")},
  };
  ScopedUmask const scopedUmask(0);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    StreamBuilder stream;
    stream.Directory(".").Directory("d").Directory("d/e").File(".", "top", "12345")
        .File("d/e", "deep", "abc", 0644);
    ASSERT_EQ(Extract(stream, dir.Path(), false), "");
    WriteWholeFile(dir.Join("top-copy"), "12345", 0700);
    MakeDirectory(dir.Join("e-copy"));
    WriteWholeFile(dir.Join("e-copy/deep"), "abc");
    ChildResult const child = RunInChild([&] {
      // A private mount namespace in the child keeps the bind and tmpfs mounts out of the test's
      // own view. When namespaces are unavailable, the case is skipped.
      if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(std::strerror(errno));
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "skip: mount: " + std::string(std::strerror(errno));
      }
      if (c.mountPoint != nullptr) {
        std::string const target = dir.Join(c.mountPoint);
        int const mounted =
            c.source != nullptr
                ? ::mount(dir.Join(c.source).c_str(), target.c_str(), nullptr, MS_BIND, nullptr)
                : ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k,mode=0700");
        if (mounted != 0) return "skip: mount: " + std::string(std::strerror(errno));
      }
      // Verification runs inside the child, where the mount is visible. Its result travels back as
      // the child's output.
      return Extract(stream, dir.Path(), true);
    });
    if (child.output.starts_with("skip: ")) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, c.expected);
  }
}

// Each instantiation is named after its case, so a failure names the kind of tampering.
INSTANTIATE_TEST_SUITE_P(
    Tampered, VerificationTest, ::testing::ValuesIn(TAMPER_CASES),
    [](::testing::TestParamInfo<TamperCase> const& info) {
      return std::string(info.param.name);
    });

}  // namespace
