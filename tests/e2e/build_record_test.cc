// A directory of the very build that runs is taken up only while its record
// of the build is intact.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "builds_fixture.h"

namespace nestbox::e2e {
namespace {

// A kept directory of the very same build whose record was changed, and
// whose library then says something else in the same number of bytes: a run
// that took the directory up would report the changed words.
struct RecordChange {
  char const* name;
  // Changes the kept directory after its library was altered; it receives the directory and the
  // second build's record as ReadelfRecord read it.
  std::function<void(std::string const& dir, std::string const& otherBuildsRecord)> apply;
  // Whether the second run is expected to take up the kept directory and so report the altered
  // words.
  bool reused;
};
// Lets gtest print a case by its name alone, since the lambda has no printable form.
void PrintTo(RecordChange const& c, std::ostream* out) { *out << c.name; }

class RecordChangeTest
    : public BuildsFixture,
      public ::testing::WithParamInterface<std::tuple<User, RecordChange>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

// V1 is installed and run to the end with NESTBOX_UNTAR=1 so that its directory is kept. The
// library's words are then swapped for others of equal length and the case's change is applied to
// the record. A second plain run must either reuse the directory, reporting 9.9.9 with argv[0]
// inside it, or report 1.2.3.
TEST_P(RecordChangeTest, OnlyThisBuildsRecordLetsARunTakeTheDirectoryUp) {
  RecordChange const& c = std::get<1>(GetParam());
  Install(Build::V1);
  Process kept = RunToEnd({.environment = {"NESTBOX_UNTAR=1"}});
  ASSERT_EQ(kept.Wait(), Outcome::Exited(0));
  std::string const dir = WorkDir();
  // ReplaceInFile demands equal lengths, so every other byte of the library stays where it was.
  ReplaceInFile(dir + "/" + LIBRARY, "version 1.2.3", "version 9.9.9");
  c.apply(dir, v2Record_);

  Process run = RunToEnd();
  EXPECT_EQ(run.Wait(), Outcome::Exited(0)) << run.Stderr();
  EXPECT_EQ(Marker(run), c.reused ? "version 9.9.9" : "version 1.2.3");
  if (c.reused) {
    // A reused directory also means that the entry was run from inside it.
    EXPECT_EQ(EntryRun(run), Entry(dir));
  }
}

std::string RecordIn(std::string const& dir) { return dir + "/" + RECORD; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordChangeTest,
    ::testing::Combine(
        ::testing::ValuesIn(USERS_WITH_NAMES),
        ::testing::Values(
            RecordChange{"Untouched", [](std::string const&, std::string const&) {}, true},
            RecordChange{"Missing",
                         [](std::string const& dir, std::string const&) {
                           Check(::unlink(RecordIn(dir).c_str()) == 0, "unlink");
                         },
                         false},
            RecordChange{"OneDigitChanged",
                         [](std::string const& dir, std::string const&) {
                           std::string text = sandbox::ReadFile(RecordIn(dir));
                           // Changes the first character between '0' and '1', so the record
                           // differs in one character while its length stays the same.
                           text[0] = text[0] == '0' ? '1' : '0';
                           RewriteFile(RecordIn(dir), text);
                         },
                         false},
            RecordChange{"OfTheOtherBuild",
                         [](std::string const& dir, std::string const& other) {
                           // A size of 41, counting the newline that ReadelfRecord appends, shows
                           // that a real record was read rather than "" or readelf's error text.
                           Check(other.size() == 41, "the other build's record");
                           RewriteFile(RecordIn(dir), other);
                         },
                         false},
            RecordChange{"GroupReadable",
                         [](std::string const& dir, std::string const&) {
                           // Only the mode changes while the content stays right, so the mode
                           // alone must make the run refuse the directory.
                           Check(::chmod(RecordIn(dir).c_str(), 0640) == 0, "chmod");
                         },
                         false},
            RecordChange{"WithASecondName",
                         [](std::string const& dir, std::string const&) {
                           // A hard link raises the record's link count without touching its
                           // content or mode.
                           Check(::link(RecordIn(dir).c_str(), (dir + "/alias").c_str()) == 0,
                                 "link");
                         },
                         false},
            RecordChange{"LinkToARightCopy",
                         [](std::string const& dir, std::string const&) {
                           // The right content moves to "copy" and the record's name becomes a
                           // symbolic link to it, so reading through the link would see a correct
                           // record.
                           Check(::rename(RecordIn(dir).c_str(), (dir + "/copy").c_str()) == 0,
                                 "rename");
                           Check(::symlink("copy", RecordIn(dir).c_str()) == 0, "symlink");
                         },
                         false})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });


}  // namespace
}  // namespace nestbox::e2e
