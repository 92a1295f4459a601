/*
 * Computes SHA-1 incrementally. Update buffers input into 64-byte blocks, and CompressBlocks hands
 * whole blocks either to the processor's SHA instructions or to a portable round function. Finish
 * pads the message and reads out the digest. These calls share the five-word state, the partial
 * block and the byte count. Finish appends its padding through Update, so it must come after the
 * last Update.
 */
#include "pack/sha1.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

std::uint32_t RotateLeft(std::uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

std::uint32_t LoadBigEndian(unsigned char const* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

// Processes one 64-byte block. Its sixteen big-endian words are expanded to eighty schedule words,
// then eighty rounds in four runs of twenty, each with its own function and constant, update a
// working copy that is added back into the state.
void CompressPortable(std::uint32_t state[5], unsigned char const* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(block + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    std::uint32_t const next = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

#if defined(__x86_64__)

// The processor's SHA extensions do four rounds per instruction: the
// digest of a large deliverable costs a fraction of the time of writing it.
bool HasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 1 reports SSSE3 and SSE4.1, which the byte shuffle and lane extract need; leaf 7 reports
  // the SHA extensions themselves.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  bool const ssse3 = (ecx & bit_SSSE3) != 0;
  bool const sse41 = (ecx & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

// One group of four rounds: its schedule words (made from the four groups
// before, from the fifth group on), then the rounds with the group's
// function, fixed at compile time as the instruction wants.
template <int GROUP>
__attribute__((target("sha,sse4.1"), always_inline)) inline void FourRounds(__m128i& abcd,
                                                                           __m128i& previous,
                                                                           __m128i (&w)[4]) {
  __m128i word = w[GROUP % 4];
  if constexpr (GROUP >= 4) {
    word = _mm_sha1msg1_epu32(w[(GROUP - 4) % 4], w[(GROUP - 3) % 4]);
    word = _mm_xor_si128(word, w[(GROUP - 2) % 4]);
    word = _mm_sha1msg2_epu32(word, w[(GROUP - 1) % 4]);
    w[GROUP % 4] = word;
  }
  __m128i const e = _mm_sha1nexte_epu32(previous, word);
  previous = abcd;
  // GROUP / 5 picks the round function: groups 0 to 4 (rounds 0 to 19) use function 0, groups 5 to
  // 9 use 1, and so on up to 3.
  abcd = _mm_sha1rnds4_epu32(abcd, e, GROUP / 5);
}

template <int... GROUPS>
__attribute__((target("sha,sse4.1"), always_inline)) inline void RoundsAfterTheFirst(
    __m128i& abcd, __m128i& previous, __m128i (&w)[4], std::integer_sequence<int, GROUPS...>) {
  (FourRounds<GROUPS + 1>(abcd, previous, w), ...);
}

__attribute__((target("sha,sse4.1"))) void CompressWithExtensions(std::uint32_t state[5],
                                                                   unsigned char const* blocks,
                                                                   std::size_t count) {
  // Reverses all sixteen bytes of each load, so every word reads big-endian and the block's first
  // word lands in the top lane, where the instructions expect it; shuffle 0x1b likewise reverses
  // the state's four lanes.
  __m128i const byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(state)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count > 0; --count, blocks += 64) {
    __m128i const abcdBefore = abcd;
    __m128i const eBefore = e0;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(blocks + 16 * i)),
                              byteOrder);
    }
    // The first group takes e as it is; each later one derives it from
    // the state two groups back.
    __m128i previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, w[0]), 0);
    RoundsAfterTheFirst(abcd, previous, w, std::make_integer_sequence<int, 19>());
    // The e after the last group comes from the state four rounds back; adding it to e as the
    // block began finishes e, as the add below finishes a to d.
    e0 = _mm_sha1nexte_epu32(previous, eBefore);
    abcd = _mm_add_epi32(abcd, abcdBefore);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#endif

}  // namespace

Sha1::Sha1() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

void Sha1::CompressBlocks(unsigned char const* blocks, std::size_t count) {
#if defined(__x86_64__)
  // Detected once on first use; every later call reuses the answer.
  static bool const extensions = HasShaExtensions();
  if (extensions) return CompressWithExtensions(state_, blocks, count);
#endif
  for (std::size_t i = 0; i < count; ++i) CompressPortable(state_, blocks + 64 * i);
}

void Sha1::Compress(unsigned char const* block) { CompressBlocks(block, 1); }

void Sha1::Update(std::string_view bytes) {
  auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
  std::size_t size = bytes.size();
  totalBytes_ += size;
  if (pendingSize_ > 0) {
    // A partial block is topped up first: with 60 bytes pending and 10 given, 4 bytes complete the
    // block and the other 6 become the new pending bytes.
    std::size_t const taken = std::min(size, sizeof pending_ - pendingSize_);
    std::memcpy(pending_ + pendingSize_, data, taken);
    pendingSize_ += taken;
    data += taken;
    size -= taken;
    if (pendingSize_ < sizeof pending_) return;
    Compress(pending_);
    pendingSize_ = 0;
  }
  CompressBlocks(data, size / 64);
  data += size / 64 * 64;
  size %= 64;
  std::memcpy(pending_, data, size);
  pendingSize_ = size;
}

Sha1::Digest Sha1::Finish() {
  // The bit count is taken before the padding goes through Update, which adds the padding to
  // totalBytes_ as well.
  std::uint64_t const bits = totalBytes_ * 8;
  unsigned char padding[72] = {0x80};
  // The padding ends the message on a block boundary with 8 bytes of length: 10 bytes pending
  // gives 46 bytes of padding (10 + 46 + 8 = 64), and 60 pending gives 60, filling two blocks of
  // 128 bytes.
  std::size_t const padSize = (pendingSize_ < 56 ? 56 : 120) - pendingSize_;
  for (int i = 0; i < 8; ++i) {
    padding[padSize + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  }
  Update(std::string_view(reinterpret_cast<char const*>(padding), padSize + 8));
  Digest digest;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
    }
  }
  return digest;
}
