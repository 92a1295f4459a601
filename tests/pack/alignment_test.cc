// Aligned deliverables: where the padding goes, what it costs, and that
// nothing but the padding tells an aligned deliverable from a plain one.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "contents/contents_reader.h"
#include "contents/contents_record.h"
#include "pack/alignment.h"
#include "pack/deliverable_contents.h"
#include "pack/stream_writer.h"
#include "pack_test_support.h"

namespace packtest {
namespace {

// A file record with only name, parent, size and mode set; no content is needed to lay out
// padding.
AppEntry File(std::string name, std::uint64_t size, std::string parent = ".") {
  AppEntry entry;
  entry.name = std::move(name);
  entry.parent = std::move(parent);
  entry.size = size;
  entry.mode = 0644;
  return entry;
}

AppEntry Directory(std::string name) {
  AppEntry entry;
  entry.kind = RecordKind::DIRECTORY;
  entry.name = std::move(name);
  entry.mode = 0755;
  return entry;
}

// One case: the offset in the deliverable file at which the stream starts, and the entries in
// stream order.
struct Layout {
  char const* name;
  std::uint64_t streamFileOffset;
  std::vector<AppEntry> entries;
};
// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(Layout const& c, std::ostream* out) { *out << c.name; }

class PaddingLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(PaddingLayout, StartsEveryLargeFileOnABoundaryAtLittleCost) {
  Layout const& c = GetParam();
  std::vector<AppEntry> const padded = WithAlignmentPadding(c.entries, c.streamFileOffset);

  std::vector<AppEntry> kept;
  // The running absolute file offset; after a file's record is added it points just past that
  // file's data.
  std::uint64_t offset = c.streamFileOffset;
  std::uint64_t paddingSinceLastFile = 0;
  for (AppEntry const& entry : padded) {
    std::uint64_t const record = StreamSize({entry});
    offset += record;
    // Padding is a directory record with a padding name; its size counts toward the next file's
    // padding.
    if (entry.IsDirectory() && IsPaddingName(entry.name)) {
      EXPECT_LE(entry.name.size(), MAX_PADDING_NAME);
      // Every character after the first must be a slash: "./" passes, "./a" would not.
      EXPECT_EQ(entry.name.find_first_not_of('/', 1), std::string::npos) << entry.name;
      paddingSinceLastFile += record;
      continue;
    }
    kept.push_back(entry);
    if (entry.IsFile() && entry.size >= ALIGNED_FILE_MIN) {
      // offset - size is where the data starts. For example, a 5000-byte file whose record ends at
      // 12192 starts at 7192.
      EXPECT_EQ((offset - entry.size) % DATA_ALIGNMENT, 0u) << RelativePath(entry);
      // Less than a block, or a block and one gap too small for a record.
      EXPECT_LT(paddingSinceLastFile, DATA_ALIGNMENT + 11) << RelativePath(entry);
    } else {
      // Small files and directories must follow the previous entry with no padding between them.
      EXPECT_EQ(paddingSinceLastFile, 0u) << "padding in front of " << RelativePath(entry);
    }
    paddingSinceLastFile = 0;
  }
  EXPECT_EQ(paddingSinceLastFile, 0u) << "padding at the end";
  // After the padding is removed, the entries must match the input one for one and in order.
  ASSERT_EQ(kept.size(), c.entries.size()) << "entries lost or added";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(RelativePath(kept[i]), RelativePath(c.entries[i]));
    EXPECT_EQ(kept[i].size, c.entries[i].size);
  }
}

// A file "f" at the top has a 23-byte header: from 4064 its data would start
// 9 bytes before a boundary, a gap no record fits, so the padding takes the
// next boundary and must be split to keep each name within PATH_MAX.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaddingLayout,
    ::testing::Values(
        Layout{"MixedSizesAfterTheHeader", 12,
               {Directory("."), File("empty", 0), File("small", 4095), File("block", 4096),
                Directory("lib"), File("big", 1'000'003, "lib"), File("next", 4097, "lib"),
                File("tiny", 1, "lib"), File("last", 70'000, "lib")}},
        Layout{"AlreadyOnABoundary", 4096 - 23, {File("f", 8192), File("g", 8192)}},
        Layout{"GapTooSmallForARecord", 4064, {File("f", 5000)}},
        Layout{"EveryGapSize", 0,
               [] {
                 // Forty files of consecutive sizes from 4096, so each successive end lands one
                 // byte further on and the gap before the next boundary runs through many values.
                 std::vector<AppEntry> entries;
                 for (std::uint64_t size = 4096; size < 4096 + 40; ++size) {
                   std::string name = "n";
                   name += std::to_string(size);
                   entries.push_back(File(name, size));
                 }
                 return entries;
               }()}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(PaddingName, IsADotFollowedBySlashesOnly) {
  // A dot and 4094 slashes, a name of 4095 characters, is still accepted.
  EXPECT_TRUE(IsPaddingName("./"));
  EXPECT_TRUE(IsPaddingName(std::string(".").append(4094, '/')));
  // A lone dot, a bare slash, anything after the slashes, or a second dot is not padding.
  for (char const* name : {".", "", "/", "./a", "..", "./.", "a/", ".//x"}) {
    EXPECT_FALSE(IsPaddingName(name)) << name;
  }
}

// A tree with files on both sides of the limit, nested and at the top.
void MakeSizedTree(std::string const& app) {
  MakeDir(app, 0755);
  WriteFile(app + "/run", "#!/bin/sh\nexit 0\n", 0755);
  WriteFile(app + "/block", std::string(4096, 'b'));
  WriteFile(app + "/under", std::string(4095, 'u'));
  MakeDir(app + "/lib", 0755);
  std::string big(300'001, '\0');
  // The byte pattern changes with each 4096-byte block, so data moved by a block fails the
  // comparison after extraction.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(app + "/lib/big", big);
  WriteFile(app + "/lib/odd", std::string(12'345, 'o'));
  WriteFile(app + "/lib/z", "");
}

// The file offset of the data of each file record, by path.
std::map<std::string, std::uint64_t> DataOffsets(std::string const& deliverable) {
  DeliverableContents const contents(deliverable);
  std::string_view const stream = contents.stream();
  ContentsReader reader(stream.data(), stream.data() + stream.size());
  std::map<std::string, std::uint64_t> offsets;
  ContentsRecord record;
  while (ReadContentsRecord(reader, record)) {
    // Directories and links are skipped, so only the six files of MakeSizedTree are mapped.
    if (record.kind != RecordKind::FILE) continue;
    // record.data points into the stream. Its distance from the stream's start, plus the stream's
    // file offset, is the absolute offset in the deliverable.
    offsets[record.Path()] =
        contents.streamFileOffset() + static_cast<std::uint64_t>(record.data - stream.data());
  }
  return offsets;
}

TEST(AlignedDeliverable, LinksLargeFilesOnBoundariesAndListsAndExtractsAsThePlainOne) {
  ScratchDir const scratch;
  MakeSizedTree(scratch / "app");
  for (char const* variant : {"plain", "aligned"}) {
    std::vector<std::string> arguments = {"--entry", "run", "--output", scratch / variant,
                                          scratch / "app"};
    if (std::string(variant) == "aligned") arguments.insert(arguments.begin(), "--align");
    RunResult const pack = RunPack(arguments);
    ASSERT_EQ(pack.status, 0) << pack.err;
  }

  std::map<std::string, std::uint64_t> const offsets = DataOffsets(scratch / "aligned");
  ASSERT_EQ(offsets.size(), 6u);
  int aligned = 0;
  // block, lib/big and lib/odd are the files of at least 4096 bytes; under, at 4095, and the tiny
  // files are not checked.
  for (char const* path : {"block", "lib/big", "lib/odd"}) {
    EXPECT_EQ(offsets.at(path) % 4096, 0u) << path;
    ++aligned;
  }
  // One block of section alignment at most, and per large file less than a
  // block plus the smallest record.
  std::uint64_t const cost = ReadFile(scratch / "aligned").size() - ReadFile(scratch / "plain").size();
  // With three aligned files the bound is 4096 + 3 * 4106 = 16414 bytes.
  EXPECT_LE(cost, 4096u + aligned * (4096u + 10u));

  RunResult const plainList = RunPack({"--list", scratch / "plain"});
  RunResult const alignedList = RunPack({"--list", scratch / "aligned"});
  ASSERT_EQ(alignedList.status, 0) << alignedList.err;
  // A plain --list hides the padding, so both deliverables list alike.
  EXPECT_EQ(alignedList.out, plainList.out);

  RunResult const all = RunPack({"--list", "--all", scratch / "aligned"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<std::string> withoutPadding;
  int padding = 0;
  for (std::string const& line : Lines(all.out)) {
    // A padding line is "d 0700 ./" followed only by slashes; index 8 is the slash after the dot.
    if (line.rfind("d 0700 ./", 0) == 0 && line.find_first_not_of('/', 8) == std::string::npos) {
      ++padding;
    } else {
      withoutPadding.push_back(line);
    }
  }
  EXPECT_GE(padding, aligned);
  EXPECT_EQ(withoutPadding, Lines(plainList.out));
  // --all changes nothing for a plain deliverable, and neither the option order nor the
  // --list=PATH form changes the output.
  EXPECT_EQ(RunPack({"--list", "--all", scratch / "plain"}).out, plainList.out);
  EXPECT_EQ(RunPack({"--all", "--list", scratch / "aligned"}).out, all.out);
  EXPECT_EQ(RunPack({"--list=" + scratch / "aligned", "--all"}).out, all.out);

  for (char const* variant : {"plain", "aligned"}) {
    RunResult const extract = RunPack({"--extract", scratch / variant, scratch / variant + std::string(".out")});
    ASSERT_EQ(extract.status, 0) << extract.err;
  }
  // Padding directories leave nothing on disk after extraction, so both trees hold the same names.
  EXPECT_EQ(ListDir(scratch / "aligned.out"), ListDir(scratch / "plain.out"));
  for (char const* path : {"run", "block", "under", "lib/big", "lib/odd", "lib/z"}) {
    EXPECT_EQ(ReadFile(scratch / ("aligned.out/" + std::string(path))),
              ReadFile(scratch / ("app/" + std::string(path))))
        << path;
  }
  EXPECT_EQ(ListDir(scratch / "aligned.out/lib"), ListDir(scratch / "plain.out/lib"));
}

TEST(AlignedDeliverable, OptionsBelongToTheirCommands) {
  ScratchDir const scratch;
  MakeSizedTree(scratch / "app");
  RunResult const allAlone = RunPack({"--all", "--entry", "run", "--output", scratch / "x", scratch / "app"});
  // --all without --list is a usage error, status 2, with one line naming both options.
  EXPECT_EQ(allAlone.status, 2);
  ExpectOneLineNaming(allAlone.err, "--all", "--list");
  RunResult const alignWithList = RunPack({"--align", "--list", scratch / "x"});
  EXPECT_EQ(alignWithList.status, 2);
}

}  // namespace
}  // namespace packtest
