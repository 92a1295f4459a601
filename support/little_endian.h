#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Integers as the contents stream and ELF files store them: little-endian, at
// any alignment. memcpy is the one defined way to read from unaligned bytes;
// compilers turn it into a single load.
template <typename T>
T LoadLittleEndian(void const* bytes) {
  static_assert(std::is_unsigned_v<T>);
  T value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    unsigned char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    for (std::size_t i = 0; i < sizeof value / 2; ++i) {
      unsigned char const swapped = raw[i];
      raw[i] = raw[sizeof value - 1 - i];
      raw[sizeof value - 1 - i] = swapped;
    }
    std::memcpy(&value, raw, sizeof value);
  }
  return value;
}
