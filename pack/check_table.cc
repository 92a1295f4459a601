/*
 * Encodes and decodes the record table laid out in check_table.h, and finds it at the end of an
 * image. EncodeCheckTable writes the header, parts and records, then a trailer whose size field
 * and SHA-1 cover everything before the digest. DecodeCheckTable checks magic, digest and that the
 * counts give exactly the section's size before FieldReader takes the fields in the same order.
 * CheckSectionAtEnd locates the section from its trailer alone.
 */
#include "pack/check_table.h"

#include <cstring>

#include "support/little_endian.h"

namespace {

constexpr std::string_view MAGIC = "NBCHECK1";
// 44 bytes: magic, three u64, the u32 part count and the u64 record count; a part takes 37 bytes,
// the trailer 36.
constexpr std::uint64_t HEADER_SIZE = 8 + 8 + 8 + 8 + 4 + 8;
constexpr std::uint64_t PART_SIZE = 1 + 8 + 8 + 20;
constexpr std::uint64_t RECORD_SIZE = 4 + 4;
constexpr std::uint64_t DIGEST_SIZE = 20;
constexpr std::uint64_t TRAILER_SIZE = 8 + 8 + DIGEST_SIZE;

void Append(std::string& out, std::uint64_t value, int byteCount) {
  for (int i = 0; i < byteCount; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string_view AsText(Sha1::Digest const& digest) {
  return {reinterpret_cast<char const*>(digest.data()), digest.size()};
}

Sha1::Digest DigestOf(std::string_view bytes) {
  Sha1 sha1;
  sha1.Update(bytes);
  return sha1.Finish();
}

// Reads the fields in order; the caller has checked the sizes first.
class FieldReader {
 public:
  // Takes no bounds checks; DecodeCheckTable proves the size before reading.
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  T Take() {
    T const value = LoadLittleEndian<T>(bytes_.data() + position_);
    position_ += sizeof(T);
    return value;
  }
  std::string_view TakeBytes(std::size_t count) {
    std::string_view const taken = bytes_.substr(position_, count);
    position_ += count;
    return taken;
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

}  // namespace

// The fallback covers a byte outside the enum, such as one read from a table.
std::string_view PartDescription(OutsidePart part) {
  switch (part) {
    case OutsidePart::LAUNCHER:
      return "the launcher's ELF headers, code and data";
    case OutsidePart::CONTENTS_HEADER:
      return "the contents stream's length field";
    case OutsidePart::ENTRY_NAME:
      return "the entry name behind the contents stream";
    case OutsidePart::SECTION_HEADERS:
      return "the section headers and unloaded sections";
  }
  return "an unknown part";
}

// Example: 4 parts and 10 records give 44 + 148 + 80 + 36 = 308 bytes.
std::uint64_t CheckTableSize(std::uint64_t partCount, std::uint64_t recordCount) {
  return HEADER_SIZE + partCount * PART_SIZE + recordCount * RECORD_SIZE + TRAILER_SIZE;
}

std::string EncodeCheckTable(CheckTable const& table) {
  std::string out;
  out.reserve(CheckTableSize(table.parts.size(), table.records.size()));
  out += MAGIC;
  Append(out, table.fileSize, 8);
  Append(out, table.streamOffset, 8);
  Append(out, table.streamSize, 8);
  Append(out, table.parts.size(), 4);
  Append(out, table.records.size(), 8);
  for (PartCheck const& part : table.parts) {
    Append(out, static_cast<std::uint8_t>(part.part), 1);
    Append(out, part.offset, 8);
    Append(out, part.size, 8);
    out += AsText(part.digest);
  }
  for (RecordCheck const& record : table.records) {
    Append(out, record.length, 4);
    Append(out, record.crc, 4);
  }
  // The trailer is TRAILER_SIZE bytes, so this already equals the section's final size; the digest
  // then covers the size and the second magic.
  Append(out, out.size() + TRAILER_SIZE, 8);
  out += MAGIC;
  out += AsText(DigestOf(out));
  return out;
}

std::optional<CheckTable> DecodeCheckTable(std::string_view section) {
  // The smallest table, with no parts or records, is 80 bytes.
  if (section.size() < HEADER_SIZE + TRAILER_SIZE || section.substr(0, MAGIC.size()) != MAGIC) {
    return std::nullopt;
  }
  std::string_view const covered = section.substr(0, section.size() - DIGEST_SIZE);
  // The digest is checked before any field is parsed, so nothing from a damaged table is used.
  if (AsText(DigestOf(covered)) != section.substr(covered.size())) return std::nullopt;

  FieldReader fields(section.substr(MAGIC.size()));
  CheckTable table;
  table.fileSize = fields.Take<std::uint64_t>();
  table.streamOffset = fields.Take<std::uint64_t>();
  table.streamSize = fields.Take<std::uint64_t>();
  std::uint64_t const partCount = fields.Take<std::uint32_t>();
  std::uint64_t const recordCount = fields.Take<std::uint64_t>();
  // Bounding recordCount first keeps recordCount * 8 from wrapping in CheckTableSize (2^61 records
  // would wrap to 0), and partCount, read from 32 bits, cannot overflow. Once the size matches
  // exactly, every read below stays inside the section.
  if (recordCount > section.size() / RECORD_SIZE ||
      CheckTableSize(partCount, recordCount) != section.size()) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < partCount; ++i) {
    PartCheck part;
    part.part = static_cast<OutsidePart>(fields.Take<std::uint8_t>());
    part.offset = fields.Take<std::uint64_t>();
    part.size = fields.Take<std::uint64_t>();
    std::memcpy(part.digest.data(), fields.TakeBytes(DIGEST_SIZE).data(), DIGEST_SIZE);
    table.parts.push_back(part);
  }
  table.records.resize(recordCount);
  for (RecordCheck& record : table.records) {
    record.length = fields.Take<std::uint32_t>();
    record.crc = fields.Take<std::uint32_t>();
  }
  return table;
}

// Trailer layout: size at offset 0, magic at 8, digest after it. The digest is not checked here;
// DecodeCheckTable does that.
std::string_view CheckSectionAtEnd(std::string_view image) {
  if (image.size() < TRAILER_SIZE) return {};
  std::string_view const trailer = image.substr(image.size() - TRAILER_SIZE);
  if (trailer.substr(8, MAGIC.size()) != MAGIC) return {};
  std::uint64_t const size = LoadLittleEndian<std::uint64_t>(trailer.data());
  // A size below the empty table's or beyond the image cannot be a section.
  if (size < HEADER_SIZE + TRAILER_SIZE || size > image.size()) return {};
  return image.substr(image.size() - size);
}
