// What nestbox-pack puts into a deliverable, seen three ways: the listing
// of a packed tree, the stream bytes themselves, and where the linked
// executable holds them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "pack_test_support.h"

namespace packtest {
namespace {

TEST(PackListing, ShowsNestedTreeWithOddNamesAndModesInStreamOrder) {
  ScratchDir const scratch;
  MakeVariedTree(scratch / "app");
  RunResult const pack = RunPack({"--entry", "bin/Tool", "--output", scratch / "out", scratch / "app"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(pack.err, "");

  RunResult const list = RunPack({"--list", scratch / "out"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> const expected = {
      "d 0755 .",
      "f 0644 3 \\x01ctl",
      "f 0640 5 a b",
      "f 0644 70000 back\\x5cslash",
      "d 0700 bin",
      "f 0500 10 bin/Tool",
      "f 4755 6 caf\xc3\xa9",
      "d 0755 lib",
      "f 0600 0 lib/empty",
      "l lib/link -> ../a b",
      "d 0750 lib/sub",
      "f 0644 9 lib/sub/deep",
      "entry bin/Tool",
  };
  EXPECT_EQ(Lines(list.out), expected);
  EXPECT_EQ(list.err, "");
}

TEST(PackListing, SurvivesStrip) {
  ScratchDir const scratch;
  MakeVariedTree(scratch / "app");
  ASSERT_EQ(RunPack({"--entry", "bin/Tool", "--output", scratch / "out", scratch / "app"}).status, 0);
  // Written from a stripped launcher (a sanitized build keeps its symbols
  // for its reports), a deliverable has no symbol table left for strip to
  // take; what strip still rewrites, the listing survives.
#ifndef NESTBOX_SANITIZED
  RunResult const sections = RunProgram({"readelf", "-SW", scratch / "out"});
  ASSERT_EQ(sections.status, 0) << sections.err;
  EXPECT_EQ(sections.out.find(".symtab"), std::string::npos);
#endif
  RunResult const strip = RunProgram({"strip", "-o", scratch / "stripped", scratch / "out"});
  ASSERT_EQ(strip.status, 0) << strip.err;

  RunResult const original = RunPack({"--list", scratch / "out"});
  RunResult const stripped = RunPack({"--list", scratch / "stripped"});
  ASSERT_EQ(stripped.status, 0) << stripped.err;
  EXPECT_EQ(stripped.out, original.out);
}

std::string Hex(std::string const& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (char const c : bytes) {
    auto const byte = static_cast<unsigned char>(c);
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0xf];
  }
  return text;
}

void MakeSmallTree(std::string const& app) {
  MakeDir(app, 0755);
  MakeDir(app + "/d", 0700);
  WriteFile(app + "/d/f", "x", 0600);
  WriteFile(app + "/run", "#!", 0755);  // the shortest script there is
}

// Directory and file records alone, as every kit before links and times wrote
// them: the stream of the build's own deliverables.
TEST(PackStream, WritesClassicRecordsByteForByte) {
  ScratchDir const scratch;
  MakeSmallTree(scratch / "app");
  RunResult const emit = RunPack(
      {"--classic-stream", "--entry", "run", "--emit-asm", scratch / "c.S", scratch / "app"});
  ASSERT_EQ(emit.status, 0) << emit.err;
  std::string const expected =
      "01000000" "2e" "01" "ed010000"                       // "." directory 0755
      "01000000" "64" "01" "c0010000"                       // "d" directory 0700
      "01000000" "66" "00" "01000000" "64"                  // file "f" in "d"
      "0100000000000000" "80010000" "78"                    //   size 1, 0600, "x"
      "03000000" "72756e" "00" "01000000" "2e"              // file "run" in "."
      "0200000000000000" "ed010000" "2321";                 //   size 2, 0755, "#!"
  EXPECT_EQ(Hex(ReadFile(scratch / "c.S.stream")), expected);
}

void SetTimes(std::string const& path, time_t seconds, long nanoseconds) {
  timespec const times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The default stream: a file's second name as a hard link, a link inside the
// tree as a link, every entry but the top and hard links followed by its
// time.
TEST(PackStream, WritesLinkAndTimesRecordsByteForByte) {
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app, 0755);
  WriteFile(app + "/a", "x", 0644);
  ASSERT_EQ(::link((app + "/a").c_str(), (app + "/b").c_str()), 0);
  ASSERT_EQ(::symlink("a", (app + "/c").c_str()), 0);
  WriteFile(app + "/run", "#!", 0755);
  SetTimes(app + "/a", 1000000000, 5);
  SetTimes(app + "/c", 1000000001, 0);
  SetTimes(app + "/run", 1000000002, 0);
  RunResult const emit = RunPack({"--entry", "run", "--emit-asm", scratch / "c.S", app});
  ASSERT_EQ(emit.status, 0) << emit.err;
  std::string const expected =
      "01000000" "2e" "01" "ed010000"                       // "." directory 0755
      "01000000" "61" "00" "01000000" "2e"                  // file "a" in "."
      "0100000000000000" "a4010000" "78"                    //   size 1, 0644, "x"
      "01000000" "61" "54" "00ca9a3b00000000" "05000000"    // times of "a": 10^9 s 5 ns
      "01000000" "62" "48" "01000000" "2e" "01000000" "61"  // "b" in ".": hard link to "a"
      "01000000" "63" "4c" "01000000" "2e" "01000000" "61"  // "c" in ".": link to "a"
      "01000000" "63" "54" "01ca9a3b00000000" "00000000"    // times of "c"
      "03000000" "72756e" "00" "01000000" "2e"              // file "run" in "."
      "0200000000000000" "ed010000" "2321"                  //   size 2, 0755, "#!"
      "03000000" "72756e" "54" "02ca9a3b00000000" "00000000";
  EXPECT_EQ(Hex(ReadFile(scratch / "c.S.stream")), expected);
}

struct ContentsSection {
  std::uint64_t sectionAddress = 0, sectionOffset = 0, sectionSize = 0;
};

// The contents section as the section headers give it: the launcher reaches
// its first byte through _nestbox_contents, a symbol its own link resolved
// (the shipped launcher and the deliverables keep no symbol table).
ContentsSection ReadContentsSection(std::string const& file) {
  ContentsSection table;
  RunResult const sections = RunProgram({"readelf", "-SW", file});
  EXPECT_EQ(sections.status, 0) << sections.err;
  for (std::string const& line : Lines(sections.out)) {
    std::size_t const bracket = line.find(']');
    if (bracket == std::string::npos) continue;
    std::istringstream in(line.substr(bracket + 1));
    std::string name, type, address, offset, size;
    if (!(in >> name >> type >> address >> offset >> size) || name != ".nestbox") continue;
    table.sectionAddress = std::stoull(address, nullptr, 16);
    table.sectionOffset = std::stoull(offset, nullptr, 16);
    table.sectionSize = std::stoull(size, nullptr, 16);
  }
  return table;
}

// The contract with the launcher: the section that _nestbox_contents starts,
// the stream's length in its first eight bytes, the stream twelve bytes in
// (deliberately not 8-aligned), and the entry name and one NUL right behind.
TEST(PackStream, FillsTheLaunchersContentsSectionWithTheEntryNameBehind) {
  ScratchDir const scratch;
  MakeSmallTree(scratch / "app");
  ASSERT_EQ(RunPack({"--entry", "run", "--emit-asm", scratch / "c.S", scratch / "app"}).status, 0);
  RunResult const pack = RunPack({"--entry", "run", "--output", scratch / "out", scratch / "app"});
  ASSERT_EQ(pack.status, 0) << pack.err;

  std::string const stream = ReadFile(scratch / "c.S.stream");
  ContentsSection const section = ReadContentsSection(scratch / "out");
  ASSERT_NE(section.sectionAddress, 0u);
  EXPECT_EQ((section.sectionAddress + 12) % 8, 4u);
  EXPECT_EQ(section.sectionSize, 12 + stream.size() + 4);  // "run" and its NUL

  std::string const image = ReadFile(scratch / "out");
  std::uint64_t const start = section.sectionOffset;
  ASSERT_LE(start + section.sectionSize, image.size());
  std::string length(8, '\0');
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((stream.size() >> (8 * i)) & 0xff);
  EXPECT_EQ(image.substr(start, 12), length + std::string(4, '\0'));
  EXPECT_EQ(image.substr(start + 12, stream.size()), stream);
  EXPECT_EQ(image.substr(start + 12 + stream.size(), 4), std::string("run\0", 4));
}

}  // namespace
}  // namespace packtest
