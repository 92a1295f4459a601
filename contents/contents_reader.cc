/*
 * Implements ContentsReader's checked reads. Every typed read goes through PopContentImpl, which
 * returns the current position and advances the cursor by the count only once that count fits in
 * what is left.
 */
#include "contents/contents_reader.h"

#include <cstdint>
#include <stdexcept>

#include "support/little_endian.h"

char const* ContentsReader::PopContentImpl(std::uint64_t count) {
  // Compared as addresses and as unsigned counts, so a reader whose begin lies
  // past its end, and a count near 2^64, both fail instead of wrapping.
  auto const at = reinterpret_cast<std::uintptr_t>(cursor);
  auto const limit = reinterpret_cast<std::uintptr_t>(end);
  if (at > limit) throw std::runtime_error("Invalid contents buffer");
  std::uint64_t const left = limit - at;
  if (count > left) throw std::runtime_error("Invalid contents buffer");
  char const* const start = cursor;
  cursor += count;
  return start;
}

template <>
std::uint32_t ContentsReader::PopContent<std::uint32_t>() {
  // The four bytes are decoded as little-endian whatever the host's byte order is; the 8-byte form
  // below works the same way.
  return LoadLittleEndian<std::uint32_t>(PopContentImpl(4));
}

template <>
std::uint64_t ContentsReader::PopContent<std::uint64_t>() {
  return LoadLittleEndian<std::uint64_t>(PopContentImpl(8));
}

template <>
bool ContentsReader::PopContent<bool>() {
  return *PopContentImpl(1) != 0;
}

std::uint32_t ContentsReader::ReadUInt32() { return PopContent<std::uint32_t>(); }

std::uint64_t ContentsReader::ReadUInt64() { return PopContent<std::uint64_t>(); }

bool ContentsReader::ReadBool() { return PopContent<bool>(); }

std::string ContentsReader::ReadString() {
  std::string read;
  ReadString(read);
  return read;
}

void ContentsReader::ReadString(std::string& into) {
  std::uint32_t const length = ReadUInt32();
  // A length of up to 4 GiB taken from the stream is checked against the remaining bytes before
  // the string is filled, so a damaged length throws instead of allocating.
  char const* const bytes = PopContentImpl(length);  // checked before allocating
  into.assign(bytes, length);
}

char const* ContentsReader::ReadBinary(std::uint64_t count) {
  return PopContentImpl(count);
}
