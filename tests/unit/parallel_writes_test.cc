// A fresh extraction writes the files of a tree on several threads: what it
// leaves, and which failure it reports, must be what one thread would have.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/unique_fd.h"
#include "unit_support.h"
#include "workdir/extracted_app.h"

namespace {

constexpr int DIRECTORIES = 4;
constexpr int FILES_PER_DIRECTORY = 150;  // several batches each

std::string FileName(int index) {
  std::string name = std::to_string(1000 + index);
  name.insert(name.begin(), 'f');
  return name;
}
std::string DirectoryName(int index) {
  std::string name = std::to_string(index);
  name.insert(name.begin(), 'd');
  return name;
}
std::string Content(int directory, int index) {
  std::string content(static_cast<std::size_t>(100 + index * 37 % 5000),
                      static_cast<char>('a' + directory));
  content.append(std::to_string(index));
  return content;
}

std::string Extract(std::string const& dirPath, StreamBuilder const& stream) {
  UniqueFd dirFd(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return "cannot open " + dirPath;
  return RaisedBy([&] { ExtractedApp::ExtractContents(stream.Reader(), dirFd.get(), false); });
}

// A tree as the packer writes it: each file followed by its time, each
// directory's time after its files.
StreamBuilder ManyFiles() {
  StreamBuilder stream;
  stream.Directory(".");
  for (int d = 0; d < DIRECTORIES; ++d) {
    std::string const directory = DirectoryName(d);
    stream.Directory(directory);
    for (int i = 0; i < FILES_PER_DIRECTORY; ++i) {
      stream.File(directory, FileName(i), Content(d, i), 0644);
      stream.Times(directory + "/" + FileName(i), 1600000000 + i, static_cast<std::uint32_t>(d));
    }
    stream.Times(directory, 1500000000 + d);
  }
  return stream;
}

class ParallelWritesTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedUmask scopedUmask{0};
};

TEST_F(ParallelWritesTest, WritesEveryFileWithItsBytesAndTimes) {
  ASSERT_EQ(Extract(dir.Path(), ManyFiles()), "");
  for (int d = 0; d < DIRECTORIES; ++d) {
    std::string const directory = dir.Join(DirectoryName(d));
    for (int i = 0; i < FILES_PER_DIRECTORY; ++i) {
      std::string const path = directory + "/" + FileName(i);
      ASSERT_EQ(ReadWholeFile(path), Content(d, i)) << path;
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mtim.tv_sec, 1600000000 + i) << path;
      EXPECT_EQ(status.st_mtim.tv_nsec, d) << path;
    }
    // Set after every file in it was written.
    struct stat status {};
    ASSERT_EQ(::stat(directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1500000000 + d) << directory;
  }
}

TEST_F(ParallelWritesTest, TheFirstFailureInStreamOrderIsReported) {
  // Two planted entries: a directory where an early file goes (EISDIR) and
  // a link where a late one goes (ELOOP, never followed). Whichever thread
  // meets its failure first, the early one is the failure.
  MakeDirectory(dir.Join("d0"), 0700);
  MakeDirectory(dir.Join("d0/" + FileName(5)), 0700);
  MakeDirectory(dir.Join("d3"), 0700);
  MakeSymlink("/nonexistent", dir.Join("d3/" + FileName(140)));
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(Extract(dir.Path(), ManyFiles()), SystemErrorLine(EISDIR, "Failed to open file"));
  }
  // What came before the failure is written.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ReadWholeFile(dir.Join("d0/" + FileName(i))), Content(0, i));
  }
}

TEST_F(ParallelWritesTest, AFileNamedTwiceOrBelowAnotherIsWrittenInOrder) {
  StreamBuilder stream;
  stream.Directory(".");
  for (int i = 0; i < 100; ++i) stream.File(".", FileName(i), "first");
  stream.File(".", FileName(3), "second");  // replaces the first, as in order
  ASSERT_EQ(Extract(dir.Path(), stream), "");
  EXPECT_EQ(ReadWholeFile(dir.Join(FileName(3))), "second");

  TempDir other;
  StreamBuilder below;
  below.Directory(".");
  for (int i = 0; i < 100; ++i) below.File(".", FileName(i), "x");
  below.File(FileName(7), "g", "y");  // below a file: its parent is no directory
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(Extract(other.Path(), below), SystemErrorLine(ENOTDIR, "Failed to open file"));
  }
}

}  // namespace
