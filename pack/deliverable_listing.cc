/*
 * Turns a contents stream into a text listing. ForEachRecord parses the stream record by record,
 * passing block and packed-file sizes through a BlockLedger, and hands each record to a visitor.
 * ListStream walks the stream twice when times are asked for: first it collects every TIMES record
 * into a map keyed by name, then it builds one line per record and looks each entry's time up in
 * that map. The second pass also totals block counts and sizes for the closing summary line.
 * ListDeliverable only finds the stream and the entry name in a deliverable file and then calls
 * ListStream.
 */
#include "pack/deliverable_listing.h"

#include <time.h>

#include <cinttypes>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>

#include "contents/block_ledger.h"
#include "contents/contents_reader.h"
#include "contents/contents_record.h"
#include "pack/alignment.h"
#include "pack/deliverable_contents.h"
#include "pack/pack_error.h"
#include "pack/printable.h"

namespace {

using Times = std::map<std::string, std::pair<std::int64_t, std::uint32_t>>;

// Pads to at least four octal digits, so 0755 prints as 0755 and 04755 as 4755; the 16-byte buffer
// holds any 32-bit value, which needs at most 11 octal digits.
std::string ModeText(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04" PRIo32, mode);
  return text;
}

// Formats a time in UTC, or returns "-" when the map holds no time under this exact path string.
std::string TimeText(Times const& times, std::string const& path) {
  auto const found = times.find(path);
  if (found == times.end()) return "-";
  auto const [seconds, nanoseconds] = found->second;
  time_t const when = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[64];
  // If gmtime_r cannot represent the seconds or strftime fills nothing, the result is "@" and the
  // raw seconds, with no fraction and no Z.
  if (::gmtime_r(&when, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
    std::string raw = "@";
    raw += std::to_string(seconds);
    return raw;
  }
  std::string result = text;
  // Nine digits are printed and then their trailing zeros are dropped: 500000000 becomes
  // ".500000000" and then ".5". Because the value is not zero, at least one digit always stays
  // after the dot.
  if (nanoseconds != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09" PRIu32, nanoseconds);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    result += digits;
  }
  return result + "Z";
}

// Every record in order, the stream checked as the launcher checks it,
// blocks and packed files included (only their sizes: nothing is decoded).
void ForEachRecord(std::string_view stream, std::string const& path,
                   auto const& visit) {
  // The reader spans the whole view; records point into the stream, which must outlive the walk.
  ContentsReader reader(stream.data(), stream.data() + stream.size());
  try {
    BlockLedger ledger;
    ContentsRecord record;
    // Each block's size goes into the ledger; any other record settles it first, and a packed file
    // then adds its size. Finish runs after the last record, so the ledger's checks cover the end
    // of the stream too.
    while (ReadStreamRecord(reader, record)) {
      if (record.kind == RecordKind::BLOCK) {
        ledger.AddBlock(record.size);
      } else {
        ledger.Settle();
        if (record.kind == RecordKind::PACKED_FILE) ledger.AddFile(record.size);
      }
      visit(record);
    }
    ledger.Finish();
  } catch (std::runtime_error const& error) {
    // A runtime_error from the reader or the ledger becomes a PackError naming the deliverable.
    // The partial listing is dropped as the error leaves ListStream.
    ThrowPackError(path, std::string("contents stream does not parse: ") + error.what());
  }
}

}  // namespace

std::string ListStream(std::string_view stream, std::string_view entryName,
                       std::string const& path, ListingOptions const& options) {
  // Times are gathered before any line is built, so a line finds its time wherever its TIMES
  // record stands in the stream. For a repeated name, the last record wins.
  Times times;
  if (options.withTimes) {
    ForEachRecord(stream, path, [&](ContentsRecord const& record) {
      if (record.kind == RecordKind::TIMES) {
        times[record.name] = {record.seconds, record.nanoseconds};
      }
    });
  }
  // Empty without times, otherwise the time followed by a space, so the other fields keep their
  // order either way.
  auto const timeField = [&](std::string const& entryPath) {
    return options.withTimes ? TimeText(times, entryPath) + " " : std::string();
  };
  std::string listing;
  std::uint64_t blocks = 0;
  std::uint64_t stored = 0;
  std::uint64_t decoded = 0;
  // The second pass parses the stream again from the start.
  ForEachRecord(stream, path, [&](ContentsRecord const& record) {
    switch (record.kind) {
      case RecordKind::BLOCK:
        ++blocks;
        stored += record.storedSize;
        decoded += record.size;
        // Block totals are counted whether or not block lines are printed.
        if (options.withPadding) {
          listing += "z " + std::to_string(record.storedSize) + " " +
                     std::to_string(record.size) + "\n";
        }
        return;
      case RecordKind::DIRECTORY:
        // Only directories are tested for padding names here.
        if (IsPaddingName(record.name) && !options.withPadding) return;
        listing += "d " + ModeText(record.mode) + " " + timeField(record.name) +
                   Printable(record.name) + "\n";
        return;
      case RecordKind::FILE:
      case RecordKind::PACKED_FILE:
        // Files and links look their times up by Path(), but directories by their bare name.
        listing += "f " + ModeText(record.mode) + " " + std::to_string(record.size) + " " +
                   timeField(record.Path()) + Printable(record.Path()) + "\n";
        return;
      case RecordKind::SYMLINK:
        listing += "l " + timeField(record.Path()) + Printable(record.Path()) + " -> " +
                   Printable(record.target) + "\n";
        return;
      case RecordKind::HARD_LINK:
        // A hard link's time is looked up under its target, so it shows the time of the file it
        // names.
        listing += "h " + timeField(record.target) + Printable(record.Path()) + " => " +
                   Printable(record.target) + "\n";
        return;
      case RecordKind::SET_VARIABLE:
        listing += "env " + Printable(record.name) + "=" + Printable(record.target) + "\n";
        return;
      case RecordKind::PREPEND_VARIABLE:
        listing += "env-prepend " + Printable(record.name) + "=" + Printable(record.target) + "\n";
        return;
      case RecordKind::ARGUMENT:
        listing += "arg " + Printable(record.target) + "\n";
        return;
      // TIMES records produce no line; the first pass has already taken their values.
      case RecordKind::TIMES:
        return;
    }
  });
  // The summary appears only when at least one block was seen; stored and decoded are the sums of
  // storedSize and size.
  if (blocks > 0) {
    listing += "compressed " + std::to_string(decoded) + " bytes of file data into " +
               std::to_string(stored) + " in " + std::to_string(blocks) + " blocks\n";
  }
  listing += "entry " + Printable(entryName) + "\n";
  return listing;
}

// The contents object stays alive for the whole ListStream call.
std::string ListDeliverable(std::string const& path, ListingOptions const& options) {
  DeliverableContents const contents(path);
  return ListStream(contents.stream(), contents.entryName(), path, options);
}
