#include "pack/deliverable_listing.h"

#include <time.h>

#include <cinttypes>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>

#include "contents/contents_reader.h"
#include "contents/contents_record.h"
#include "pack/alignment.h"
#include "pack/deliverable_contents.h"
#include "pack/pack_error.h"
#include "pack/printable.h"

namespace {

using Times = std::map<std::string, std::pair<std::int64_t, std::uint32_t>>;

std::string ModeText(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04" PRIo32, mode);
  return text;
}

std::string TimeText(Times const& times, std::string const& path) {
  auto const found = times.find(path);
  if (found == times.end()) return "-";
  auto const [seconds, nanoseconds] = found->second;
  time_t const when = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[64];
  if (::gmtime_r(&when, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
    std::string raw = "@";
    raw += std::to_string(seconds);
    return raw;
  }
  std::string result = text;
  if (nanoseconds != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09" PRIu32, nanoseconds);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    result += digits;
  }
  return result + "Z";
}

void ForEachRecord(std::string_view stream, std::string const& path,
                   auto const& visit) {
  ContentsReader reader(stream.data(), stream.data() + stream.size());
  try {
    ContentsRecord record;
    while (ReadStreamRecord(reader, record)) visit(record);
  } catch (std::runtime_error const& error) {
    ThrowPackError(path, std::string("contents stream does not parse: ") + error.what());
  }
}

}  // namespace

std::string ListStream(std::string_view stream, std::string_view entryName,
                       std::string const& path, ListingOptions const& options) {
  Times times;
  if (options.withTimes) {
    ForEachRecord(stream, path, [&](ContentsRecord const& record) {
      if (record.kind == RecordKind::TIMES) {
        times[record.name] = {record.seconds, record.nanoseconds};
      }
    });
  }
  auto const timeField = [&](std::string const& entryPath) {
    return options.withTimes ? TimeText(times, entryPath) + " " : std::string();
  };
  std::string listing;
  ForEachRecord(stream, path, [&](ContentsRecord const& record) {
    switch (record.kind) {
      case RecordKind::DIRECTORY:
        if (IsPaddingName(record.name) && !options.withPadding) return;
        listing += "d " + ModeText(record.mode) + " " + timeField(record.name) +
                   Printable(record.name) + "\n";
        return;
      case RecordKind::FILE:
        listing += "f " + ModeText(record.mode) + " " + std::to_string(record.size) + " " +
                   timeField(record.Path()) + Printable(record.Path()) + "\n";
        return;
      case RecordKind::SYMLINK:
        listing += "l " + timeField(record.Path()) + Printable(record.Path()) + " -> " +
                   Printable(record.target) + "\n";
        return;
      case RecordKind::HARD_LINK:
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
      case RecordKind::TIMES:
        return;
    }
  });
  listing += "entry " + Printable(entryName) + "\n";
  return listing;
}

std::string ListDeliverable(std::string const& path, ListingOptions const& options) {
  DeliverableContents const contents(path);
  return ListStream(contents.stream(), contents.entryName(), path, options);
}
