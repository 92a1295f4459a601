/*
 * Names where a deliverable was damaged. With a check table, parts are visited in table order and
 * each part's SHA-1 is compared, with the build-id descriptor counted as zeros. The per-record
 * CRCs are checked once, at the first part lying at or past the stream. The first mismatch is
 * described with its file byte range. Without a table, the contents section is opened and its
 * records are walked until one fails to parse.
 */
#include "pack/damage_location.h"

#include <optional>
#include <stdexcept>

#include "contents/contents_reader.h"
#include "contents/contents_record.h"
#include "pack/crc32c.h"
#include "pack/deliverable_contents.h"
#include "pack/elf_build_id.h"
#include "pack/pack_error.h"
#include "pack/printable.h"
#include "pack/record_walk.h"
#include "pack/sha1.h"

namespace {

std::string Bytes(std::uint64_t offset, std::uint64_t size) {
  // The range is inclusive: offset 100 with size 10 reads "bytes 100 to 109".
  return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + size - 1) +
         " of the file";
}

bool Fits(std::string_view image, std::uint64_t offset, std::uint64_t size) {
  // Written as a subtraction so that a huge offset + size cannot wrap around and pass.
  return offset <= image.size() && size <= image.size() - offset;
}

// The part's bytes as the writer digested them: the build-id descriptor
// read as zeros.
Sha1::Digest PartDigest(std::string_view image, PartCheck const& part,
                        std::optional<FileRange> const& buildId) {
  Sha1 sha1;
  std::uint64_t position = part.offset;
  std::uint64_t const end = part.offset + part.size;
  // Zeros replace the descriptor only when it lies wholly inside this part. A descriptor partly
  // outside is digested as it stands.
  if (buildId && buildId->offset >= position && buildId->offset + buildId->size <= end) {
    sha1.Update(image.substr(position, buildId->offset - position));
    sha1.Update(std::string(buildId->size, '\0'));
    position = buildId->offset + buildId->size;
  }
  sha1.Update(image.substr(position, end - position));
  return sha1.Finish();
}

// Its path as far as the fields in front of the damage still read: every
// record starts with its name and kind, and those with a parent name it
// next.
std::string PathAsFarAsItReads(std::string_view bytes) {
  ContentsReader reader(bytes.data(), bytes.data() + bytes.size());
  ContentsRecord record;
  try {
    record.name = reader.ReadString();
    // A failed read throws runtime_error. A name read before the failure is kept, so the result
    // can be just the name.
    record.kind = static_cast<RecordKind>(*reader.PopContentImpl(1));
    if (record.IsFile() || record.kind == RecordKind::SYMLINK ||
        record.kind == RecordKind::HARD_LINK) {
      record.parent = reader.ReadString();
    }
  } catch (std::runtime_error const&) {
    if (record.name.empty()) return "";
  }
  return record.parent.empty() ? record.name : record.Path();
}

// What a record's bytes read as now, alone.
std::string AsItReads(std::string_view bytes) {
  std::string description;
  std::optional<std::uint64_t> const broken =
      WalkRecords(bytes, [&](std::uint64_t, std::uint64_t length, ContentsRecord const& record) {
        // Only a first record spanning exactly all of `bytes` counts as a clean reading.
        if (description.empty() && length == bytes.size()) description = RecordDescription(record);
      });
  if (!broken && !description.empty()) return description;
  std::string const path = PathAsFarAsItReads(bytes);
  if (path.empty()) return "which no longer parses";
  std::string quoted = "'";
  quoted += Printable(path);
  quoted += "', which no longer parses";
  return quoted;
}

std::string RecordDamage(std::string_view image, CheckTable const& table) {
  std::uint64_t offset = table.streamOffset;
  // Records lie end to end from streamOffset, and the first CRC mismatch is reported with a
  // 1-based index: "record 3 of 7".
  for (std::size_t index = 0; index < table.records.size(); ++index) {
    RecordCheck const& record = table.records[index];
    if (!Fits(image, offset, record.length)) return "its record table does not fit the file";
    std::string_view const bytes = image.substr(offset, record.length);
    if (Crc32c(bytes) != record.crc) {
      return "record " + std::to_string(index + 1) + " of " + std::to_string(table.records.size()) +
             ", " + AsItReads(bytes) + " (" + Bytes(offset, record.length) + ")";
    }
    offset += record.length;
  }
  return "";
}

}  // namespace

std::string DamageByTable(std::string_view image, CheckTable const& table) {
  std::optional<FileRange> const buildId = FindBuildIdInImage(image);
  bool recordsChecked = false;
  for (PartCheck const& part : table.parts) {
    // Records are checked where the stream begins in file order. If no part lies at or past
    // streamOffset, they are checked after all parts instead.
    if (!recordsChecked && part.offset >= table.streamOffset) {
      recordsChecked = true;
      std::string const damage = RecordDamage(image, table);
      if (!damage.empty()) return damage;
    }
    if (!Fits(image, part.offset, part.size)) return "its record table does not fit the file";
    if (PartDigest(image, part, buildId) != part.digest) {
      return std::string(PartDescription(part.part)) + " (" + Bytes(part.offset, part.size) + ")";
    }
  }
  if (!recordsChecked) return RecordDamage(image, table);
  return "";
}

std::string DamageWithoutTable(std::string const& path, std::string_view why) {
  std::string const cannotName = "its bytes do not give its build identity; " + std::string(why) +
                                 ", so the damaged record cannot be named";
  std::optional<DeliverableContents> contents;
  try {
    contents.emplace(path);
  } catch (PackError const& error) {
    return std::string("its contents section no longer reads (") + error.what() + "); " +
           cannotName;
  }
  std::string previous;
  std::uint64_t count = 0;
  std::string failure;
  // Each record that parses bumps `count` and replaces `previous`. `broken` is the stream offset
  // where parsing stopped; adding streamFileOffset turns it into a file offset. A walk that does
  // not break leaves nothing to name.
  std::optional<std::uint64_t> const broken = WalkRecords(
      contents->stream(),
      [&](std::uint64_t, std::uint64_t, ContentsRecord const& record) {
        ++count;
        previous = RecordDescription(record);
      },
      &failure);
  if (!broken) return cannotName;
  std::string where = "record " + std::to_string(count + 1) + " of the contents stream";
  if (count > 0) where += ", after " + previous + ",";
  return where + " no longer parses (" + failure + ", at byte " +
         std::to_string(contents->streamFileOffset() + *broken) + " of the file)";
}
