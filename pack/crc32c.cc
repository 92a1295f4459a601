/*
 * Computes CRC-32C one of two ways. One is a table-driven byte loop whose 256-entry table is built
 * at compile time. The other, on x86-64 when CPUID reports SSE4.2, is the hardware CRC32
 * instruction. Both run on the pre-inverted CRC, and the result is inverted again, so the two
 * paths give the same value.
 */
#include "pack/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace {

// Bit-reflected form of the polynomial 0x1EDC6F41.
constexpr std::uint32_t POLYNOMIAL = 0x82F63B78;

constexpr std::array<std::uint32_t, 256> ByteTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    // Reflected bitwise division: shift right, and xor in the polynomial whenever the bit shifted
    // out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? POLYNOMIAL : 0);
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> BYTE_TABLE = ByteTable();

std::uint32_t UpdatePortable(std::uint32_t crc, unsigned char const* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ BYTE_TABLE[(crc ^ bytes[i]) & 0xff];
  return crc;
}

#if defined(__x86_64__)

bool HasCrc32Instruction() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSE4_2) != 0;
}

__attribute__((target("sse4.2"))) std::uint32_t UpdateWithInstruction(std::uint32_t crc,
                                                                      unsigned char const* bytes,
                                                                      std::size_t size) {
  std::uint64_t wide = crc;
  // Takes eight bytes per instruction. memcpy loads an unaligned little-endian word without an
  // unaligned pointer dereference. Leftover bytes go one at a time below.
  for (; size >= 8; bytes += 8, size -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    wide = _mm_crc32_u64(wide, word);
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  for (; size > 0; ++bytes, --size) narrow = _mm_crc32_u8(narrow, *bytes);
  return narrow;
}

#endif

}  // namespace

std::uint32_t Crc32c(std::string_view bytes, std::uint32_t previous) {
  auto const* const data = reinterpret_cast<unsigned char const*>(bytes.data());
  // Undoing the final xor of `previous` restores the running register, which is what lets calls
  // chain. With the default 0 it gives the standard all-ones start.
  std::uint32_t const crc = previous ^ 0xFFFFFFFF;
#if defined(__x86_64__)
  // A function-local static, so CPUID runs once and its result is reused by later calls.
  static bool const hasInstruction = HasCrc32Instruction();
  if (hasInstruction) return UpdateWithInstruction(crc, data, bytes.size()) ^ 0xFFFFFFFF;
#endif
  return UpdatePortable(crc, data, bytes.size()) ^ 0xFFFFFFFF;
}
