/*
 * Walks a contents stream record by record with the launcher's parser and derives what the pack
 * needs from it: a length and CRC-32C per record for the record table, and readable names of
 * records for messages. WalkRecords owns the loop and reports each record's offset and length.
 * RecordChecks gives it a visitor that checksums each record in pieces, and turns a parse failure
 * into a PackError.
 */
#include "pack/record_walk.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "contents/contents_reader.h"
#include "pack/crc32c.h"
#include "pack/pack_error.h"
#include "pack/printable.h"

std::optional<std::uint64_t> WalkRecords(
    std::string_view stream,
    std::function<void(std::uint64_t, std::uint64_t, ContentsRecord const&)> const& visit,
    std::string* failure) {
  ContentsReader reader(stream.data(), stream.data() + stream.size());
  ContentsRecord record;
  while (true) {
    // Taken before parsing, so that on failure the returned offset is where the broken record
    // begins, not where the parser stopped inside it.
    auto const start = static_cast<std::uint64_t>(reader.Position() - stream.data());
    try {
      // A false return means the stream ended cleanly after its last whole record.
      if (!ReadStreamRecord(reader, record)) return std::nullopt;
    } catch (std::runtime_error const& error) {
      if (failure != nullptr) *failure = error.what();
      return start;
    }
    auto const end = static_cast<std::uint64_t>(reader.Position() - stream.data());
    visit(start, end - start, record);
  }
}

std::vector<RecordCheck> RecordChecks(std::string_view stream, std::string const& path,
                                      std::function<void(char const*)> const& doneBefore) {
  // Records are hashed in 4 MiB pieces so the caller can drop bytes as soon as they are hashed: a
  // 10 MiB record is hashed as 4, 4 and 2 MiB, with doneBefore called after each piece.
  constexpr std::uint64_t PIECE = 4 << 20;
  std::vector<RecordCheck> checks;
  std::string failure;
  std::optional<std::uint64_t> const broken = WalkRecords(
      stream,
      [&](std::uint64_t offset, std::uint64_t length, ContentsRecord const&) {
        // A stream fits in a section that code reaches with 32-bit offsets.
        if (length > std::numeric_limits<std::uint32_t>::max()) {
          ThrowPackError(path, "a record is too long for the record table");
        }
        std::uint32_t crc = 0;
        for (std::uint64_t done = 0; done < length; done += PIECE) {
          // Each piece continues the CRC of the pieces before it, so the result equals one CRC
          // over the whole record.
          crc = Crc32c(stream.substr(offset + done, std::min(PIECE, length - done)), crc);
          doneBefore(stream.data() + offset + done);
        }
        checks.push_back({static_cast<std::uint32_t>(length), crc});
      },
      &failure);
  if (broken) {
    ThrowPackError(path, "the written contents stream does not parse at byte " +
                             std::to_string(*broken) + ": " + failure);
  }
  return checks;
}

namespace {

std::string Quoted(std::string_view what, std::string_view text) {
  std::string out(what);
  out += " '";
  out += Printable(text);
  out += "'";
  return out;
}

}  // namespace

std::string RecordDescription(ContentsRecord const& record) {
  // Kinds this tool does not name are still records with a path; a default
  // keeps kinds added later described without a change here.
  switch (record.kind) {
    case RecordKind::DIRECTORY:
      return Quoted("directory", record.Path());
    case RecordKind::FILE:
    case RecordKind::PACKED_FILE:
      return Quoted("file", record.Path());
    case RecordKind::BLOCK:
      // Block records carry no path, so their decoded size names them instead.
      return "block of compressed file data (" + std::to_string(record.size) + " bytes decoded)";
    case RecordKind::SYMLINK:
      return Quoted("symbolic link", record.Path());
    case RecordKind::HARD_LINK:
      return Quoted("hard link", record.Path());
    case RecordKind::TIMES:
      return Quoted("time of", record.Path());
    case RecordKind::SET_VARIABLE:
    case RecordKind::PREPEND_VARIABLE:
      return Quoted("setting of", record.name);
    case RecordKind::ARGUMENT:
      return Quoted("fixed argument", record.target);
    default:
      return Quoted("record", record.Path());
  }
}
