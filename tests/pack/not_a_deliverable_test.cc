// `nestbox-pack --list` and `--extract` on files that are not deliverables,
// or whose contents section has been tampered with: both read a deliverable
// the same way, so both refuse with the same line naming the file and
// status 1, never a crash, a partial listing or anything written.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pack_test_support.h"
#include "sandbox/files.h"

namespace packtest {
namespace {

// A small deliverable and the facts a case needs to spoil it: where its
// stream starts in the file and how long it is.
struct Fixture {
  // image holds the whole deliverable. streamOffset and streamSize locate the stream inside it.
  // Cases count backwards from streamOffset to reach the 8-byte length and 4 padding bytes before
  // it, and count forward past streamSize to reach the entry name after it.
  std::string image;
  std::size_t streamOffset = 0;
  std::size_t streamSize = 0;
};

// Emits the stream on its own and also packs the same tree. The stream is then found in the packed
// image by a plain byte search.
Fixture MakeFixture(ScratchDir const& scratch) {
  MakeDir(scratch / "app");
  WriteFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  WriteFile(scratch / "app/data", "some data", 0644);
  Fixture fixture;
  RunResult const emit = RunPack({"--entry", "run", "--emit-asm", scratch / "c.S", scratch / "app"});
  EXPECT_EQ(emit.status, 0) << emit.err;
  RunResult const pack = RunPack({"--entry", "run", "--output", scratch / "good", scratch / "app"});
  EXPECT_EQ(pack.status, 0) << pack.err;
  std::string const stream = ReadFile(scratch / "c.S.stream");
  fixture.image = ReadFile(scratch / "good");
  fixture.streamOffset = fixture.image.find(stream);
  fixture.streamSize = stream.size();
  EXPECT_NE(fixture.streamOffset, std::string::npos);
  // A second search must fail, which proves the stream occurs only once and streamOffset is
  // unambiguous.
  EXPECT_EQ(fixture.image.find(stream, fixture.streamOffset + 1), std::string::npos);
  return fixture;
}

// Writes the low byteCount bytes of value, least significant first; for example 0x0102 with
// byteCount 2 gives bytes 02 01.
void PutUInt(std::string& image, std::size_t offset, std::uint64_t value, int byteCount) {
  for (int i = 0; i < byteCount; ++i) image[offset + i] = static_cast<char>(value >> (8 * i));
}

using Spoil = std::function<void(std::string& image, Fixture const&)>;

// The deliverable's bytes changed by the spoil.
std::function<std::string(Fixture const&)> Spoiled(Spoil const& spoil) {
  // Works on a copy, so each case spoils its own bytes and the fixture stays intact for the next
  // case.
  return [spoil](Fixture const& fixture) {
    std::string image = fixture.image;
    spoil(image, fixture);
    return image;
  };
}

// label names the case in the trace. problem is the text the refusal must contain.
struct Input {
  char const* label;
  // The bytes of the file "input"; unset: the name below is refused as it is.
  std::function<std::string(Fixture const&)> bytes;
  char const* name;  // relative to the scratch directory
  char const* problem;
};

std::vector<Input> const INPUTS = {
    {"text file", [](Fixture const&) { return std::string("#!/bin/sh\necho hello\n"); }, "input",
     "not a deliverable: not an ELF file"},
    {"empty file", [](Fixture const&) { return std::string(); }, "input",
     "not a deliverable: not an ELF file"},
    {"32-bit class", Spoiled([](std::string& image, Fixture const&) { image[4] = 1; }), "input",
     "not a deliverable: not a 64-bit little-endian ELF file"},
    {"truncated before the section headers",
     [](Fixture const& f) { return f.image.substr(0, f.image.size() / 2); }, "input",
     "not a deliverable: ELF headers lie outside the file"},
    {"section renamed",
     Spoiled([](std::string& image, Fixture const&) {
       // The search includes the NUL so it matches the whole name in the string table. Changing
       // the character at index 7 leaves no section called .nestbox.
       image[image.find(std::string(".nestbox\0", 9)) + 7] = 'y';
     }),
     "input", "not a deliverable: no .nestbox section"},
    {"stream length beyond the section",
     Spoiled([](std::string& image, Fixture const& f) {
       // streamOffset - 12 is the 8-byte length field. Adding 1000 claims more bytes than the
       // section holds.
       PutUInt(image, f.streamOffset - 12, f.streamSize + 1000, 8);
     }),
     "input", "not a deliverable: stream length exceeds the .nestbox section"},
    {"stream length one short",
     Spoiled([](std::string& image, Fixture const& f) {
       // A length one byte short still fits the section, so the failure moves to the stream
       // parser.
       PutUInt(image, f.streamOffset - 12, f.streamSize - 1, 8);
     }),
     "input", "contents stream does not parse"},
    {"padding not zero",
     Spoiled([](std::string& image, Fixture const& f) { image[f.streamOffset - 4] = 1; }),
     "input", "not a deliverable: malformed .nestbox section"},
    {"entry name without its NUL",
     Spoiled([](std::string& image, Fixture const& f) {
       // streamOffset + streamSize + 3 is the NUL after the 3-letter entry "run"; overwriting it
       // leaves the name unterminated.
       image[f.streamOffset + f.streamSize + 3] = 'x';
     }),
     "input", "not a deliverable: malformed entry name in .nestbox section"},
    {"first name's length all ones",
     Spoiled([](std::string& image, Fixture const& f) {
       // The first 4 bytes of the stream are the first record's name length. This case uses the
       // largest value those bytes can hold, and the next case uses a smaller length that is still
       // past the end.
       PutUInt(image, f.streamOffset, 0xffffffff, 4);
     }),
     "input", "contents stream does not parse"},
    {"first name's length past the end, not all ones",
     Spoiled([](std::string& image, Fixture const& f) {
       PutUInt(image, f.streamOffset, 0xf3f2f1f0, 4);
     }),
     "input", "contents stream does not parse"},
    {"ELF file without contents", [](Fixture const&) { return ReadFile(NESTBOX_PACK_EXE); },
     "input", "not a deliverable: no .nestbox section"},
    {"directory", nullptr, "app", "not a deliverable: not a regular file"},
    {"missing file", nullptr, "absent", "cannot open: No such file or directory"},
};

TEST(NotADeliverable, ListAndExtractRefuseAlikeAndWriteNothing) {
  ScratchDir const scratch;
  Fixture const fixture = MakeFixture(scratch);
  // The unspoiled deliverable lists, so each refusal below comes from its spoil alone.
  ASSERT_EQ(RunPack({"--list", scratch / "good"}).status, 0);
  RunOptions inScratch;
  // Running in scratch lets the relative names, and the "out" of --extract, resolve there.
  inScratch.workingDirectory = scratch.path();

  for (Input const& input : INPUTS) {
    // Rewritten for every case, so "input" always holds this case's bytes. Cases without bytes
    // refuse the named path as it stands.
    if (input.bytes) WriteFile(scratch / input.name, input.bytes(fixture), 0755);
    // The snapshot is taken after "input" is written, so only changes made by the packer would
    // show.
    std::string const before = nestbox::sandbox::SnapshotTree(scratch.path());
    for (std::vector<std::string> const& mode :
         {std::vector<std::string>{"--list", input.name},
          std::vector<std::string>{"--extract", input.name, "out"}}) {
      SCOPED_TRACE(std::string(input.label) + ", " + mode[0]);
      // Both modes must give the same refusal, and --extract must not create "out" or anything
      // else.
      ExpectRefusal(RunPack(mode, inScratch), 1, input.name, input.problem);
      EXPECT_EQ(nestbox::sandbox::SnapshotTree(scratch.path()), before);
    }
  }
}

}  // namespace
}  // namespace packtest
