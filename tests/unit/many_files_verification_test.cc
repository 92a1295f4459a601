// Verification of a tree with thousands of files, whose files are checked in
// batches on other threads where the machine has the processors for it: every
// batch must be checked, and of two mismatches the one that comes first in
// the stream is the one reported, whichever thread found it and whether it is
// a file's or a later directory's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "support/unique_fd.h"
#include "unit_support.h"
#include "workdir/extracted_app.h"

namespace {

constexpr int DIRECTORIES = 30;
constexpr int FILES_PER_DIRECTORY = 100;

std::string DirectoryName(int d) { return "pkg" + std::to_string(d); }

std::string FileName(int f) { return "module" + std::to_string(f) + ".py"; }

// Stream order: directory d's files follow its record.
std::string FilePath(int d, int f) { return DirectoryName(d) + "/" + FileName(f); }

StreamBuilder ManyFiles() {
  StreamBuilder stream;
  stream.Directory(".");
  for (int d = 0; d < DIRECTORIES; ++d) {
    stream.Directory(DirectoryName(d));
    for (int f = 0; f < FILES_PER_DIRECTORY; ++f) {
      stream.File(DirectoryName(d), FileName(f), std::string(f % 7, 'x'));
    }
  }
  return stream;
}

std::string Verify(StreamBuilder const& stream, std::string const& dirPath,
                   bool verifyOnly) {
  UniqueFd dirFd(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return "cannot open " + dirPath;
  return RaisedBy([&] {
    ExtractedApp::ExtractContents(stream.Reader(), dirFd.get(), verifyOnly);
  });
}

struct ManyFilesCase {
  char const* name;
  std::function<void(TempDir const&)> tamper;
  std::string expected;
  // Appended to the stream that verifies (not to the one that extracted).
  std::function<void(StreamBuilder&)> laterInTheStream = nullptr;
};

void PrintTo(ManyFilesCase const& c, std::ostream* out) { *out << c.name; }

std::string const NOT_OWNERS_EPERM =
    SystemErrorLine(EPERM, "We are not owners of the file");
std::string const NOT_OWNERS_ENOENT =
    SystemErrorLine(ENOENT, "We are not owners of the file");
std::string const UNEXPECTED_SIZE =
    SystemErrorLine(EINVAL, "Unexpected file size");

std::string const INVALID = RuntimeErrorLine("Invalid contents buffer");

void CutShort(StreamBuilder& stream) { stream.FileHeader(".", "cut", 100); }
void NameTheBuildRecord(StreamBuilder& stream) {
  stream.File(".", ".nestbox-build-id", "x");
}

void Grow(TempDir const& d, int dir, int file) {
  WriteWholeFile(d.Join(FilePath(dir, file)), std::string(7, 'y'));
}
void ShareWithGroup(TempDir const& d, int dir, int file) {
  Must(::chmod(d.Join(FilePath(dir, file)).c_str(), 0640), "chmod");
}
void Remove(TempDir const& d, int dir, int file) {
  Must(::unlink(d.Join(FilePath(dir, file)).c_str()), "unlink");
}

ManyFilesCase const MANY_FILES_CASES[] = {
    {"Untouched", [](TempDir const&) {}, ""},
    {"FirstFileShared", [](TempDir const& d) { ShareWithGroup(d, 0, 0); },
     NOT_OWNERS_EPERM},
    {"LastFileGrew",
     [](TempDir const& d) { Grow(d, DIRECTORIES - 1, FILES_PER_DIRECTORY - 1); },
     UNEXPECTED_SIZE},
    {"MiddleFileMissing", [](TempDir const& d) { Remove(d, DIRECTORIES / 2, 3); },
     NOT_OWNERS_ENOENT},
    {"EarlySharedBeforeLateMissing",
     [](TempDir const& d) {
       ShareWithGroup(d, 1, 5);
       Remove(d, DIRECTORIES - 2, 50);
     },
     NOT_OWNERS_EPERM},
    {"EarlyGrownBeforeLateShared",
     [](TempDir const& d) {
       Grow(d, 2, 9);
       ShareWithGroup(d, DIRECTORIES - 1, 0);
     },
     UNEXPECTED_SIZE},
    {"LateDirectoryShared",
     [](TempDir const& d) {
       Must(::chmod(d.Join(DirectoryName(DIRECTORIES - 1)).c_str(), 0750), "chmod");
     },
     SystemErrorLine(EPERM, "We are not owners of the directory")},
    // The directory's record comes after files that are still being checked.
    {"EarlyFileBeforeLateDirectory",
     [](TempDir const& d) {
       Remove(d, 3, 7);
       Must(::chmod(d.Join(DirectoryName(DIRECTORIES - 1)).c_str(), 0750), "chmod");
     },
     NOT_OWNERS_ENOENT},
    // A stream that fails on a later record: the file's mismatch before it is
    // still the one reported.
    {"CutShortAfterASharedFile", [](TempDir const& d) { ShareWithGroup(d, 1, 5); },
     NOT_OWNERS_EPERM, CutShort},
    {"CutShortIntact", [](TempDir const&) {}, INVALID, CutShort},
    {"BuildRecordNamedAfterAGrownFile", [](TempDir const& d) { Grow(d, 2, 9); },
     UNEXPECTED_SIZE, NameTheBuildRecord},
    {"TwoInTheLastDirectory",
     [](TempDir const& d) {
       Remove(d, DIRECTORIES - 1, 10);
       Grow(d, DIRECTORIES - 1, 20);
     },
     NOT_OWNERS_ENOENT},
};

class ManyFilesVerificationTest : public ::testing::TestWithParam<ManyFilesCase> {
 protected:
  TempDir dir;
  ScopedUmask scopedUmask{0};
};

TEST_P(ManyFilesVerificationTest, ReportsTheFirstMismatchInStreamOrder) {
  ASSERT_EQ(Verify(ManyFiles(), dir.Path(), false), "");
  GetParam().tamper(dir);
  StreamBuilder verifying = ManyFiles();
  if (GetParam().laterInTheStream) GetParam().laterInTheStream(verifying);
  std::string const before = SnapshotTree(dir.Path());
  EXPECT_EQ(Verify(verifying, dir.Path(), true), GetParam().expected);
  EXPECT_EQ(SnapshotTree(dir.Path()), before);
}

// Each thread holds a directory open while its files are looked up; a run
// with no descriptor to spare must still verify what a fresh extraction
// could write, as it did before.
TEST(ManyFilesVerificationLimits, VerifiesWithNoDescriptorToSpare) {
  TempDir dir;
  ScopedUmask const scopedUmask(0);
  StreamBuilder const stream = ManyFiles();
  ASSERT_EQ(Verify(stream, dir.Path(), false), "");
  ChildResult const child = RunInChild([&] {
    UniqueFd dirFd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return std::string("cannot open the directory");
    rlimit const few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("setrlimit failed");
    while (::dup(0) >= 0) {
    }
    if (errno != EMFILE) return "dup: " + std::string(std::strerror(errno));
    return RaisedBy([&] {
      ExtractedApp::ExtractContents(stream.Reader(), dirFd.get(), true);
    });
  });
  EXPECT_EQ(child.output, "");
}

// A file whose record comes before its directory's is looked up beneath the
// top, link by link: a directory that is a link fails the file, and that
// failure, first in the stream, is the one reported.
TEST(ManyFilesVerificationLimits, AFileBeforeItsDirectoryNeverFollowsALink) {
  TempDir dir;
  ScopedUmask const scopedUmask(0);
  MakeDirectory(dir.Join("copy"));
  WriteWholeFile(dir.Join("copy/f"), "abc", 0700);
  MakeSymlink("copy", dir.Join("x"));
  StreamBuilder stream;
  stream.Directory(".").File("x", "f", "abc").Directory("x");
  EXPECT_EQ(Verify(stream, dir.Path(), true),
            SystemErrorLine(ELOOP, "We are not owners of the file"));
}

INSTANTIATE_TEST_SUITE_P(
    Tampered, ManyFilesVerificationTest, ::testing::ValuesIn(MANY_FILES_CASES),
    [](::testing::TestParamInfo<ManyFilesCase> const& info) {
      return std::string(info.param.name);
    });

}  // namespace
