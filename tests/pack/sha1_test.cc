// The SHA-1 that names a written deliverable's build, against sha1sum: the
// padding's edge lengths, input fed in uneven pieces, and a large input that
// crosses the buffers of both.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "pack/sha1.h"
#include "pack_test_support.h"

namespace packtest {
namespace {

std::string Hex(Sha1::Digest const& digest) {
  std::string text;
  char pair[3];
  for (unsigned char const byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

std::string Sha1Sum(ScratchDir const& scratch, std::string const& bytes) {
  WriteFile(scratch / "input", bytes);
  RunResult const result = RunProgram({"sha1sum", scratch / "input"});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out.substr(0, 40);
}

std::string Pseudorandom(std::size_t size) {
  std::mt19937 generator(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

TEST(Sha1, AgreesWithSha1sumWholeAndInPieces) {
  ScratchDir const scratch;
  // 55, 56 and 64 bytes end the padding in one block or need a second.
  for (std::size_t const size : {0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 1000, 3 << 20}) {
    SCOPED_TRACE(size);
    std::string const bytes = Pseudorandom(size);
    std::string const expected = Sha1Sum(scratch, bytes);
    Sha1 whole;
    whole.Update(bytes);
    EXPECT_EQ(Hex(whole.Finish()), expected);
    Sha1 pieces;
    for (std::size_t at = 0, step = 1; at < size; at += step, step = step * 3 % 97 + 1) {
      pieces.Update(std::string_view(bytes).substr(at, step));
    }
    EXPECT_EQ(Hex(pieces.Finish()), expected);
  }
}

TEST(Sha1, KnownDigests) {
  Sha1 abc;
  abc.Update("abc");
  EXPECT_EQ(Hex(abc.Finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha1 empty;
  EXPECT_EQ(Hex(empty.Finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace packtest
