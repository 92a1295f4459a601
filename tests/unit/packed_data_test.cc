// Extraction and verification of streams whose file data lies in compressed
// blocks: files that share a block, a file that spans several, and every way
// a block or its accounting can be wrong, which a fresh extraction refuses
// as it refuses any malformed stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "contents/contents_reader.h"
#include "contents/contents_record.h"
#include "support/unique_fd.h"
#include "support/usable_processors.h"
#include "unit_support.h"
#include "workdir/extracted_app.h"

namespace {

std::string const INVALID = RuntimeErrorLine("Invalid contents buffer");

// Compressible, and different at every offset that a misplaced piece would
// land on.
std::string Data(std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(seed + (i % 61) + (i / 4093) % 7);
  }
  return data;
}

std::string Extract(std::string const& dirPath, StreamBuilder const& stream, bool verifyOnly) {
  UniqueFd dirFd(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return "cannot open " + dirPath;
  return RaisedBy([&] {
    ExtractedApp::ExtractContents(stream.Reader(), dirFd.get(), verifyOnly);
  });
}

// Three files and an empty one laid out as nestbox-pack lays them out: the
// block that holds a file's first byte before its record, those that hold
// the rest right after it. "big" spans the first block's tail, two whole
// blocks and the head of the last, which "small" shares.
struct Layout {
  std::string first = Data(1000, 'a');
  std::string big = Data(3u << 20, 'b');
  std::string small = Data(777, 'c');
  std::string decoded = first + big + small;
  std::uint64_t const block = 1u << 20;

  std::string Piece(std::size_t index) const { return decoded.substr(index * block, block); }

  StreamBuilder Stream() const {
    StreamBuilder stream;
    stream.Directory(".").Directory("lib");
    stream.Block(ZstdFrame(Piece(0)), Piece(0).size()).PackedFile(".", "first", first.size());
    stream.PackedFile("lib", "big", big.size(), 0644);
    for (std::size_t i = 1; i <= 3; ++i) stream.Block(ZstdFrame(Piece(i)), Piece(i).size());
    stream.PackedFile("lib", "small", small.size()).PackedFile(".", "empty", 0);
    return stream;
  }
};

class PackedDataTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedUmask scopedUmask{0};
};

// The layout's tree, written by a walk that decodes on this many
// processors (one: the walk decodes each block itself; more: threads decode
// ahead of it), in a child pinned to them.
void ExpectWrittenOn(std::size_t processors, std::string const& dirPath) {
  SCOPED_TRACE(std::to_string(processors) + " processors");
  MakeDirectory(dirPath);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t cpu = 0; cpu < processors; ++cpu) CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(3);
    try {
      Layout const layout;
      bool const written = Extract(dirPath, layout.Stream(), false).empty() &&
                           ReadWholeFile(dirPath + "/first") == layout.first &&
                           ReadWholeFile(dirPath + "/lib/big") == layout.big &&
                           ReadWholeFile(dirPath + "/lib/small") == layout.small &&
                           ReadWholeFile(dirPath + "/empty").empty();
      ::_exit(written ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PackedDataTest, WritesFilesThatShareAndSpanBlocksAndVerifiesThem) {
  Layout const layout;
  ASSERT_EQ(layout.decoded.size() / layout.block, 3u);  // four blocks, the last one short
  StreamBuilder const stream = layout.Stream();
  ExpectWrittenOn(1, dir.Path() + "/one");
  if (UsableProcessors() > 1) ExpectWrittenOn(2, dir.Path() + "/two");
  ASSERT_EQ(Extract(dir.Path(), stream, false), "");
  EXPECT_EQ(ReadWholeFile(dir.Join("first")), layout.first);
  EXPECT_EQ(ReadWholeFile(dir.Join("lib/big")), layout.big);
  EXPECT_EQ(ReadWholeFile(dir.Join("lib/small")), layout.small);
  EXPECT_EQ(ReadWholeFile(dir.Join("empty")), "");
  EXPECT_EQ(Extract(dir.Path(), stream, true), "");

  // A reuse compares sizes and never decodes: a damaged frame goes unseen
  // there, and a file of another size does not.
  std::string damaged = stream.Bytes();
  damaged[damaged.find(ZstdFrame(layout.Piece(2))) + 40] ^= 0x10;
  StreamBuilder damagedStream;
  damagedStream.Raw(damaged);
  EXPECT_EQ(Extract(dir.Path(), damagedStream, true), "");
  WriteWholeFile(dir.Join("lib/small"), "shorter", 0700);
  EXPECT_NE(Extract(dir.Path(), stream, true), "");
}

TEST_F(PackedDataTest, RefusesBlocksAndAccountsThatDoNotAddUp) {
  std::string const data = Data(5000, 'd');
  std::string const frame = ZstdFrame(data);
  std::string badChecksum = frame;
  badChecksum.back() ^= 0x01;  // the frame's last four bytes are its checksum
  std::string badData = frame;
  badData[frame.size() / 2] ^= 0x20;
  // The magic of the frames of zstd 0.5: older formats are never decoded.
  std::string const legacy = std::string("\x25\xb5\x2f\xfd", 4) + frame.substr(4);

  struct Case {
    char const* what;
    std::function<void(StreamBuilder&)> records;  // after "."
    bool verificationRefusesToo;  // the fault shows in sizes, not only in the data
  };
  auto fileOf = [&](StreamBuilder& s) { s.PackedFile(".", "f", data.size()); };
  Case const cases[] = {
      {"checksum that does not match",
       [&](StreamBuilder& s) { s.Block(badChecksum, data.size()); fileOf(s); }, false},
      {"damaged compressed data",
       [&](StreamBuilder& s) { s.Block(badData, data.size()); fileOf(s); }, false},
      {"frame without a checksum",
       [&](StreamBuilder& s) { s.Block(ZstdFrame(data, {.withChecksum = false}), data.size()); fileOf(s); },
       false},
      {"frame that does not state its size",
       [&](StreamBuilder& s) { s.Block(ZstdFrame(data, {.withSize = false}), data.size()); fileOf(s); },
       false},
      {"frame that decodes to more than its record says (a bomb)",
       [&](StreamBuilder& s) {
         s.Block(ZstdFrame(std::string(std::size_t{60} << 20, '\0')), 100).PackedFile(".", "f", 100);
       },
       false},
      {"frame that decodes to less than its record says",
       [&](StreamBuilder& s) { s.Block(frame, data.size() + 1).PackedFile(".", "f", data.size() + 1); },
       false},
      {"two frames in one block",
       [&](StreamBuilder& s) { s.Block(frame + frame, data.size()); fileOf(s); }, false},
      {"frame of a format before zstd 1.0",
       [&](StreamBuilder& s) { s.Block(legacy, data.size()); fileOf(s); }, false},
      {"block with a name",
       [&](StreamBuilder& s) {
         s.String("name").Flag('Z').UInt64(data.size()).UInt64(frame.size()).Raw(frame);
         fileOf(s);
       },
       true},
      {"block that decodes to nothing", [&](StreamBuilder& s) { s.Block(ZstdFrame(""), 0); }, true},
      {"block larger than a launcher holds",
       [&](StreamBuilder& s) { s.Block(frame, MAX_BLOCK_SIZE + 1); }, true},
      {"file whose bytes never come",
       [&](StreamBuilder& s) { fileOf(s); s.Directory("d"); s.Block(frame, data.size()); }, true},
      {"file whose bytes the stream ends without", [&](StreamBuilder& s) { fileOf(s); }, true},
      {"blocks piled up ahead of the file that uses them (memory without bound)",
       [&](StreamBuilder& s) {
         s.Block(frame, data.size()).Block(frame, data.size()).PackedFile(".", "f", 2 * data.size());
       },
       true},
      {"decoded bytes that no file takes",
       [&](StreamBuilder& s) { s.Block(frame, data.size()).PackedFile(".", "f", 10); }, true},
      {"block cut short",
       [&](StreamBuilder& s) { s.String("").Flag('Z').UInt64(data.size()).UInt64(frame.size() + 1).Raw(frame); },
       true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    StreamBuilder stream;
    stream.Directory(".");
    c.records(stream);
    TempDir target;
    EXPECT_EQ(Extract(target.Path(), stream, false), INVALID);

    // Against a directory that holds the file at the size its record
    // states, verification finds only faults of the stream's sizes.
    TempDir reused;
    ContentsReader reader = stream.Reader();
    ContentsRecord record;
    try {
      while (ReadContentsRecord(reader, record)) {
        if (record.kind == RecordKind::PACKED_FILE) {
          WriteWholeFile(reused.Join(record.name), std::string(record.size, 'x'), 0700);
        }
      }
    } catch (std::exception const&) {
      // a record that does not parse: verification meets it too
    }
    EXPECT_EQ(Extract(reused.Path(), stream, true), c.verificationRefusesToo ? INVALID : "");
  }
}

}  // namespace
