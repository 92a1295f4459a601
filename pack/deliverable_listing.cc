#include "pack/deliverable_listing.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "contents/contents_reader.h"
#include "contents/contents_record.h"
#include "pack/alignment.h"
#include "pack/deliverable_contents.h"
#include "pack/pack_error.h"
#include "pack/printable.h"

namespace {

std::string ModeText(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04" PRIo32, mode);
  return text;
}

}  // namespace

std::string ListStream(std::string_view stream, std::string_view entryName,
                       std::string const& path, bool withPadding) {
  std::string listing;
  ContentsReader reader(stream.data(), stream.data() + stream.size());
  try {
    ContentsRecord record;
    while (ReadContentsRecord(reader, record)) {
      if (record.isDirectory) {
        if (IsPaddingName(record.name) && !withPadding) continue;
        listing += "d " + ModeText(record.mode) + " " + Printable(record.name) + "\n";
      } else {
        listing += "f " + ModeText(record.mode) + " " + std::to_string(record.size) + " " +
                   Printable(record.Path()) + "\n";
      }
    }
  } catch (std::runtime_error const& error) {
    ThrowPackError(path, std::string("contents stream does not parse: ") + error.what());
  }
  listing += "entry " + Printable(entryName) + "\n";
  return listing;
}

std::string ListDeliverable(std::string const& path, bool withPadding) {
  DeliverableContents const contents(path);
  return ListStream(contents.stream(), contents.entryName(), path, withPadding);
}
