/*
 * Tests the build record, the file BUILD_RECORD_NAME that ExtractContentsOfBuild writes at the top
 * of a complete extraction and that a verifying walk requires. Walk opens the target directory and
 * runs the extraction or the verification of a StreamBuilder stream. It returns the raised error
 * line, or an empty string on success. The cases cover the record's mode under several umasks, no
 * record after a cut or identity-less walk, refusing to write over existing entries, rejecting
 * altered records, and refusing streams that name the record. SnapshotTree checks that refused
 * walks leave the tree unchanged.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "contents/build_record.h"
#include "contents/extraction.h"
#include "support/unique_fd.h"
#include "unit_support.h"
#include "workdir/extracted_app.h"

namespace {

// RECORD_TEXT is what a fresh walk with IDENTITY writes, as the first test checks. The embedded
// zero byte is why the string is built with an explicit length.
std::string const IDENTITY("\x12\x34\xab\xcd\x00\xff", 6);
std::string const RECORD_TEXT = "1234abcd00ff\n";
std::string const INVALID = RuntimeErrorLine("Invalid contents buffer");

// Every refused record gives the same message and differs only in errno. Across the cases: ENOENT
// for missing, EINVAL for wrong content or file type, EPERM for wrong mode, owner or link count,
// and ELOOP for a symlink.
std::string Mismatch(int errorNumber) {
  return SystemErrorLine(errorNumber, "Build record does not match");
}

UniqueFd OpenDirectory(std::string const& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string Walk(StreamBuilder const& stream, std::string const& dir,
                 bool verifyOnly, std::string const& identity = IDENTITY) {
  UniqueFd const dirFd = OpenDirectory(dir);
  // A directory that cannot be opened yields a text that no expectation matches, so the failure
  // still shows.
  if (!dirFd) return "cannot open " + dir;
  return RaisedBy([&] {
    ExtractContentsOfBuild(stream.Reader(), dirFd.get(), verifyOnly, identity);
  });
}

StreamBuilder SmallTree() {
  StreamBuilder stream;
  stream.Directory(".").Directory("lib").File(".", "run", "#!/bin/sh\n").File(
      "lib", "data", "12345", 0644);
  return stream;
}

class BuildRecordTest : public ::testing::Test {
 protected:
  std::string Record() const { return dir.Join(BUILD_RECORD_NAME); }

  TempDir dir;
  // Constructed after dir, so umask 0 is in force for the test bodies and files they write get
  // exactly the modes passed.
  ScopedUmask scopedUmask{0};
};

TEST_F(BuildRecordTest, FreshExtractionEndsWithAPrivateRecord) {
  // A record of 0600 under every umask shows that its mode does not follow the mask. The verifying
  // walk right after checks that a fresh record passes.
  for (mode_t mask : {0, 077, 022}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir target;
    ::umask(mask);
    EXPECT_EQ(Walk(SmallTree(), target.Path(), false), "");
    EXPECT_EQ(ReadWholeFile(target.Join("lib/data")), "12345");
    EXPECT_EQ(ReadWholeFile(target.Join(BUILD_RECORD_NAME)), RECORD_TEXT);
    EXPECT_EQ(ModeOf(target.Join(BUILD_RECORD_NAME)), 0600);
    EXPECT_EQ(Walk(SmallTree(), target.Path(), true), "");
  }
}

// The record means "complete": a walk that fails writes none, and the
// walk without an identity (nestbox-pack --extract) never writes one.
TEST_F(BuildRecordTest, NoRecordWithoutACompleteWalkOfABuild) {
  StreamBuilder cut = SmallTree();
  // A header announcing 10 bytes followed by only 5 cuts the stream. Entries before it are already
  // on disk, yet no record may appear.
  cut.FileHeader(".", "last", 10).Raw("short");
  EXPECT_EQ(Walk(cut, dir.Path(), false), INVALID);
  EXPECT_TRUE(Exists(dir.Join("lib/data")));
  EXPECT_FALSE(Exists(Record()));

  TempDir plain;
  UniqueFd const dirFd = OpenDirectory(plain.Path());
  ASSERT_TRUE(dirFd);
  // ExtractContents walks with no identity; it must succeed and still write no record.
  EXPECT_EQ(RaisedBy([&] {
              ExtractedApp::ExtractContents(SmallTree().Reader(), dirFd.get(), false);
            }),
            "");
  EXPECT_TRUE(Exists(plain.Join("run")));
  EXPECT_FALSE(Exists(plain.Join(BUILD_RECORD_NAME)));
}

// Whatever stands at the name already is neither written through nor
// replaced: the write fails and the thing stays as it was.
TEST_F(BuildRecordTest, WriteNeverGoesThroughOrOverAnExistingEntry) {
  TempDir outside;
  WriteWholeFile(outside.Join("target"), "keep");
  struct Case {
    char const* what;
    std::function<void(std::string const&)> plant;
  };
  Case const cases[] = {
      {"link to a file elsewhere",
       [&](std::string const& at) { MakeSymlink(outside.Join("target"), at); }},
      {"dangling link", [&](std::string const& at) { MakeSymlink(outside.Join("new"), at); }},
      {"a record already", [](std::string const& at) { WriteWholeFile(at, RECORD_TEXT); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    c.plant(target.Join(BUILD_RECORD_NAME));
    std::string const before = SnapshotTree(target.Path());
    UniqueFd const dirFd = OpenDirectory(target.Path());
    // Each planted entry must make the write fail with EEXIST. The dangling link's target must not
    // be created, so the open neither follows links nor replaces the entry.
    EXPECT_EQ(RaisedBy([&] { WriteBuildRecord(dirFd.get(), IDENTITY); }),
              SystemErrorLine(EEXIST, "Failed to open file"));
    EXPECT_EQ(SnapshotTree(target.Path()), before);
  }
  EXPECT_EQ(ReadWholeFile(outside.Join("target")), "keep");
  EXPECT_FALSE(Exists(outside.Join("new")));
}

// A complete directory of this build whose record was changed afterwards:
// verification fails like any other mismatch and changes nothing.
TEST_F(BuildRecordTest, VerificationNeedsExactlyThisBuildsPrivateRecord) {
  struct Case {
    char const* what;
    std::function<std::string(TempDir const&)> change;  // "" or a reason to skip
    std::string expected;
  };
  // Recreates the record with the given text; the chmod afterwards sets the exact mode whatever
  // the write applied. Returns an empty string, so the case is never skipped.
  auto replace = [](TempDir const& d, std::string const& text, int mode) {
    Must(::unlink(d.Join(BUILD_RECORD_NAME).c_str()), "unlink");
    WriteWholeFile(d.Join(BUILD_RECORD_NAME), text, mode);
    Must(::chmod(d.Join(BUILD_RECORD_NAME).c_str(), static_cast<mode_t>(mode)), "chmod");
    return std::string();
  };
  Case const cases[] = {
      {"untouched", [](TempDir const&) { return std::string(); }, ""},
      {"missing",
       [](TempDir const& d) {
         Must(::unlink(d.Join(BUILD_RECORD_NAME).c_str()), "unlink");
         return std::string();
       },
       Mismatch(ENOENT)},
      {"another build, same length",
       [&](TempDir const& d) { return replace(d, "1234abcd00fe\n", 0600); }, Mismatch(EINVAL)},
      {"upper-case digits", [&](TempDir const& d) { return replace(d, "1234ABCD00FF\n", 0600); },
       Mismatch(EINVAL)},
      {"without its line end", [&](TempDir const& d) { return replace(d, "1234abcd00ff", 0600); },
       Mismatch(EINVAL)},
      {"longer", [&](TempDir const& d) { return replace(d, RECORD_TEXT + "x", 0600); },
       Mismatch(EINVAL)},
      {"empty", [&](TempDir const& d) { return replace(d, "", 0600); }, Mismatch(EINVAL)},
      {"group readable", [&](TempDir const& d) { return replace(d, RECORD_TEXT, 0640); },
       Mismatch(EPERM)},
      {"a second name",
       [](TempDir const& d) {
         // A hard link leaves the content right but raises the link count to 2, which alone must
         // give EPERM.
         Must(::link(d.Join(BUILD_RECORD_NAME).c_str(), d.Join("lib/alias").c_str()), "link");
         return std::string();
       },
       Mismatch(EPERM)},
      {"a link to a right copy",
       [](TempDir const& d) {
         // The link points at a file with the right text and mode, yet verification refuses it
         // with ELOOP instead of following it.
         Must(::rename(d.Join(BUILD_RECORD_NAME).c_str(), d.Join("copy").c_str()), "rename");
         MakeSymlink("copy", d.Join(BUILD_RECORD_NAME));
         return std::string();
       },
       Mismatch(ELOOP)},
      {"a directory",
       [](TempDir const& d) {
         Must(::unlink(d.Join(BUILD_RECORD_NAME).c_str()), "unlink");
         MakeDirectory(d.Join(BUILD_RECORD_NAME));
         return std::string();
       },
       Mismatch(EINVAL)},
      {"a fifo that nobody writes",
       [](TempDir const& d) {
         // The case expects EINVAL, so the walk must reject the fifo rather than wait on a writer
         // that never comes.
         Must(::unlink(d.Join(BUILD_RECORD_NAME).c_str()), "unlink");
         ::mkfifo(d.Join(BUILD_RECORD_NAME).c_str(), 0600);
         return std::string();
       },
       Mismatch(EINVAL)},
      {"another user's",
       [](TempDir const& d) {
         // Giving the file to uid and gid 65534 needs privilege; without it the case is printed as
         // not checked instead of failing.
         if (::lchown(d.Join(BUILD_RECORD_NAME).c_str(), 65534, 65534) != 0) {
           return std::string("cannot give a file to another user (needs root)");
         }
         return std::string();
       },
       Mismatch(EPERM)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    ASSERT_EQ(Walk(SmallTree(), target.Path(), false), "");
    // Each case starts from its own fresh complete extraction, so one change cannot affect
    // another.
    std::string const skip = c.change(target);
    if (!skip.empty()) {
      std::printf("not checked (%s): %s\n", c.what, skip.c_str());
      continue;
    }
    std::string const before = SnapshotTree(target.Path());
    EXPECT_EQ(Walk(SmallTree(), target.Path(), true), c.expected);
    EXPECT_EQ(SnapshotTree(target.Path()), before);
  }
}

// The record and the entries are both required: a right record does not
// excuse a damaged entry, and right entries do not excuse another build.
TEST_F(BuildRecordTest, VerificationChecksTheRecordAndEveryEntry) {
  ASSERT_EQ(Walk(SmallTree(), dir.Path(), false), "");
  // An identity differing in its last byte, or longer by one byte, must be refused with the same
  // EINVAL as a changed record.
  EXPECT_EQ(Walk(SmallTree(), dir.Path(), true, std::string("\x12\x34\xab\xcd\x00\xfe", 6)), Mismatch(EINVAL));
  EXPECT_EQ(Walk(SmallTree(), dir.Path(), true, IDENTITY + "\x01"), Mismatch(EINVAL));
  // With the record still right, a data file grown by one byte fails, this time on the entry's
  // size.
  WriteWholeFile(dir.Join("lib/data"), "123456");
  EXPECT_EQ(Walk(SmallTree(), dir.Path(), true),
            SystemErrorLine(EINVAL, "Unexpected file size"));
}

TEST(BuildRecordNameTest, EverySpellingOfTheTopLevelRecordIsRecognised) {
  struct Case {
    char const* path;
    bool names;
  };
  // A path names the record only when, after resolving ., .. and repeated slashes, it is the
  // top-level entry itself. Paths below it or above the root, other letter cases and near
  // spellings do not.
  Case const cases[] = {
      {".nestbox-build-id", true},      {"/.nestbox-build-id", true},
      {"./.nestbox-build-id", true},    {".//.nestbox-build-id/", true},
      {"d/../.nestbox-build-id", true}, {"d/e/../../.nestbox-build-id", true},
      {".nestbox-build-id/.", true},    {"d/.nestbox-build-id", false},
      {".nestbox-build-id/x", false},   {".nestbox-build-id2", false},
      {".nestbox-build-i", false},      {"nestbox-build-id", false},
      {".NESTBOX-BUILD-ID", false},     {"../.nestbox-build-id", false},
      {"", false},                      {".", false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(NamesBuildRecord(c.path), c.names) << c.path;
  }
}

// A crafted stream must not plant a record, as a file or as a directory,
// however it spells the name; the same name deeper down is an ordinary entry.
TEST_F(BuildRecordTest, StreamNamingTheRecordIsRefused) {
  struct Case {
    char const* what;
    StreamBuilder stream;
    std::string expected;
  };
  // Not const, so each stream can be filled in place below.
  Case cases[] = {
      {"file at the top", {}, INVALID},
      {"file in parent \"\"", {}, INVALID},
      {"file named through a directory and ..", {}, INVALID},
      {"directory at the top", {}, INVALID},
      {"directory spelled ./NAME/", {}, INVALID},
      {"file in a subdirectory", {}, ""},
  };
  cases[0].stream.Directory(".").File(".", BUILD_RECORD_NAME, RECORD_TEXT, 0600);
  cases[1].stream.File("", BUILD_RECORD_NAME, RECORD_TEXT, 0600);
  cases[2].stream.Directory("d").File("d", std::string("../") + BUILD_RECORD_NAME, "x");
  cases[3].stream.Directory(BUILD_RECORD_NAME);
  cases[4].stream.Directory(std::string("./") + BUILD_RECORD_NAME + "/");
  // The same name inside d is an ordinary entry. This walk succeeds and writes both d's file and
  // the real record at the top.
  cases[5].stream.Directory("d").File("d", BUILD_RECORD_NAME, "x");
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    EXPECT_EQ(Walk(c.stream, target.Path(), false), c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(ReadWholeFile(target.Join(BUILD_RECORD_NAME)), RECORD_TEXT);
      EXPECT_EQ(ReadWholeFile(target.Join(std::string("d/") + BUILD_RECORD_NAME)), "x");
    } else {
      EXPECT_FALSE(Exists(target.Join(BUILD_RECORD_NAME)));
      // Verifying a directory that holds everything else refuses it too.
      TempDir existing;
      // Here the record text is valid and d exists, so the only fault left is the stream's entry
      // naming the record.
      WriteWholeFile(existing.Join(BUILD_RECORD_NAME), RECORD_TEXT);
      MakeDirectory(existing.Join("d"));
      std::string const before = SnapshotTree(existing.Path());
      EXPECT_EQ(Walk(c.stream, existing.Path(), true), c.expected);
      EXPECT_EQ(SnapshotTree(existing.Path()), before);
    }
    TempDir plain;
    UniqueFd const dirFd = OpenDirectory(plain.Path());
    // The identity-less extraction must refuse the same streams with the same error.
    EXPECT_EQ(RaisedBy([&] {
                ExtractedApp::ExtractContents(c.stream.Reader(), dirFd.get(), false);
              }),
              c.expected);
    if (!c.expected.empty()) {
      EXPECT_FALSE(Exists(plain.Join(BUILD_RECORD_NAME)));
    }
  }
}

}  // namespace
