#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "contents/build_identity.h"
#include "contents/build_record.h"
#include "contents/embedded_contents.h"
#include "support/unique_fd.h"
#include "unit_support.h"
#include "workdir/extracted_app.h"

namespace {

// The length in the section's first eight bytes bounds the stream, and the
// entry name follows it.
TEST(EmbeddedContentsTest, TheSectionHeaderBoundsTheStream) {
  EXPECT_EQ(EmbeddedStreamBegin(), _nestbox_contents + CONTENTS_HEADER_SIZE);
  EXPECT_EQ(EmbeddedStreamEnd() - EmbeddedStreamBegin(), 10 + 21 + 5 + 1 + 6);
  EXPECT_EQ(EmbeddedEntryName(), EmbeddedStreamEnd());
  EXPECT_STREQ(EmbeddedEntryName(), "probe");
}

// The overload without a reader walks exactly the stream: the name behind it
// is not taken for a record.
TEST(EmbeddedContentsTest, ExtractsAndVerifiesTheEmbeddedStream) {
  TempDir dir;
  UniqueFd dirFd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dirFd);
  {
    ScopedUmask const scopedUmask(022);
    EXPECT_EQ(RaisedBy([&] { ExtractedApp::ExtractContents(dirFd.get(), false); }),
              "");
  }
  EXPECT_EQ(ReadWholeFile(dir.Join("probe")), "hello\n");
  EXPECT_EQ(ModeOf(dir.Join("probe")), 0600);
  // This program's own identity stands for the build that carries the stream.
  std::string const record = dir.Join(BUILD_RECORD_NAME);
  EXPECT_EQ(ReadWholeFile(record), HexText(OwnBuildIdentity()) + "\n");
  EXPECT_EQ(RaisedBy([&] { ExtractedApp::ExtractContents(dirFd.get(), true); }),
            "");

  ASSERT_EQ(::unlink(record.c_str()), 0);
  EXPECT_EQ(RaisedBy([&] { ExtractedApp::ExtractContents(dirFd.get(), true); }),
            SystemErrorLine(ENOENT, "Build record does not match"));
}

}  // namespace
