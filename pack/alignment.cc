#include "pack/alignment.h"

#include <algorithm>

#include "pack/stream_writer.h"

namespace {

// A directory record holds the name's length, the name, the flag and the
// mode; a padding name holds at least "./" (a bare "." would read as the
// record of the top directory).
constexpr std::uint64_t PADDING_OVERHEAD = 4 + 1 + 4;
constexpr std::uint64_t MIN_PADDING_RECORD = PADDING_OVERHEAD + 2;
constexpr std::uint64_t MAX_PADDING_RECORD = PADDING_OVERHEAD + MAX_PADDING_NAME;

// Mode of a padding record: the working directory's own, so nothing that
// reads the stream sees a mode that could not be.
constexpr std::uint32_t PADDING_MODE = 0700;

AppEntry PaddingRecord(std::uint64_t recordSize) {
  AppEntry padding;
  padding.kind = RecordKind::DIRECTORY;
  padding.mode = PADDING_MODE;
  padding.name = std::string(".").append(recordSize - PADDING_OVERHEAD - 1, '/');
  return padding;
}

// Records that take exactly `gap` bytes (0, or at least MIN_PADDING_RECORD).
void AppendPadding(std::uint64_t gap, std::vector<AppEntry>& out) {
  while (gap > 0) {
    std::uint64_t record = std::min(gap, MAX_PADDING_RECORD);
    // Never leave a rest too small for a record of its own.
    if (gap - record != 0 && gap - record < MIN_PADDING_RECORD) {
      record = gap - MIN_PADDING_RECORD;
    }
    out.push_back(PaddingRecord(record));
    gap -= record;
  }
}

}  // namespace

bool IsPaddingName(std::string_view name) {
  return name.size() > 1 && name.front() == '.' &&
         name.find_first_not_of('/', 1) == std::string_view::npos;
}

std::vector<AppEntry> WithAlignmentPadding(std::vector<AppEntry> const& entries,
                                           std::uint64_t streamFileOffset) {
  std::vector<AppEntry> out;
  out.reserve(entries.size());
  std::uint64_t offset = streamFileOffset;
  for (AppEntry const& entry : entries) {
    if (entry.IsFile() && entry.size >= ALIGNED_FILE_MIN) {
      std::uint64_t const header = StreamSize({entry}) - entry.size;
      std::uint64_t gap = (DATA_ALIGNMENT - (offset + header) % DATA_ALIGNMENT) % DATA_ALIGNMENT;
      if (gap != 0 && gap < MIN_PADDING_RECORD) gap += DATA_ALIGNMENT;
      AppendPadding(gap, out);
      offset += gap;
    }
    out.push_back(entry);
    offset += StreamSize({entry});
  }
  return out;
}
