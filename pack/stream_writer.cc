#include "pack/stream_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "contents/contents_record.h"
#include "pack/buffered_output.h"
#include "pack/file_data.h"
#include "pack/pack_error.h"
#include "support/unique_fd.h"

namespace {

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

std::uint64_t RecordOverhead(RecordKind kind) {
  switch (kind) {
    case RecordKind::DIRECTORY:
      return DIRECTORY_RECORD_OVERHEAD;
    case RecordKind::SYMLINK:
    case RecordKind::HARD_LINK:
      return LINK_RECORD_OVERHEAD;
    case RecordKind::TIMES:
      return TIMES_RECORD_OVERHEAD;
    case RecordKind::SET_VARIABLE:
    case RecordKind::PREPEND_VARIABLE:
    case RecordKind::ARGUMENT:
      return SETTING_RECORD_OVERHEAD;
    case RecordKind::BLOCK:
      return BLOCK_RECORD_OVERHEAD;
    case RecordKind::PACKED_FILE:
      return PACKED_FILE_RECORD_OVERHEAD;
    case RecordKind::FILE:
      break;
  }
  return FILE_RECORD_OVERHEAD;
}

// Puts the blocks in where the launcher's walk needs them: the block that
// holds the first byte of a packed file before its record, the blocks that
// hold the rest right after it. So a file's data is decoded as its record
// is written, and the files of one block follow that block.
class BlockPlacer {
 public:
  BlockPlacer(std::vector<CompressedBlock> const& blocks, BufferedOutput& output)
      : blocks_(blocks), output_(output) {}

  // The blocks needed before a file whose data starts `size` bytes from here.
  void BeforeFile(std::uint64_t size) {
    if (size > 0) PutBlocksThrough(dataOffset_);
  }
  void AfterFile(std::uint64_t size) {
    if (size == 0) return;
    dataOffset_ += size;
    PutBlocksThrough(dataOffset_ - 1);
  }

 private:
  // Every block up to the one that holds the byte at `offset`.
  void PutBlocksThrough(std::uint64_t offset) {
    while (putEnd_ <= offset) {
      if (next_ == blocks_.size()) throw PackError("compressed data ended before its files");
      CompressedBlock const& block = blocks_[next_++];
      output_.PutString("");
      output_.PutUInt(static_cast<std::uint8_t>(RecordKind::BLOCK), 1);
      output_.PutUInt(block.originalSize, 8);
      output_.PutUInt(block.frame.size(), 8);
      output_.PutBytes(block.frame);
      putEnd_ += block.originalSize;
    }
  }

  std::vector<CompressedBlock> const& blocks_;
  BufferedOutput& output_;
  std::size_t next_ = 0;
  std::uint64_t putEnd_ = 0;      // decoded bytes of the blocks put so far
  std::uint64_t dataOffset_ = 0;  // file data of the records put so far
};

}  // namespace

std::uint64_t StreamSize(std::vector<AppEntry> const& entries,
                         std::vector<CompressedBlock> const* blocks) {
  std::uint64_t total = 0;
  for (AppEntry const& entry : entries) {
    RecordKind const kind = entry.IsFile() && blocks ? RecordKind::PACKED_FILE : entry.kind;
    std::uint64_t record = SaturatingAdd(RecordOverhead(kind), entry.name.size());
    if (kind == RecordKind::FILE) record = SaturatingAdd(record, entry.size);
    if (entry.IsFile() || entry.kind == RecordKind::SYMLINK || entry.kind == RecordKind::HARD_LINK) {
      record = SaturatingAdd(record, entry.parent.size());
    }
    record = SaturatingAdd(record, entry.target.size());
    total = SaturatingAdd(total, record);
  }
  for (CompressedBlock const& block : blocks ? *blocks : std::vector<CompressedBlock>()) {
    total = SaturatingAdd(total, SaturatingAdd(BLOCK_RECORD_OVERHEAD, block.frame.size()));
  }
  return total;
}

void WriteStream(std::vector<AppEntry> const& entries, std::vector<CompressedBlock> const* blocks,
                 int outputFd, std::string const& outputPath) {
  BufferedOutput output(outputFd, outputPath);
  std::vector<CompressedBlock> const none;
  BlockPlacer placer(blocks ? *blocks : none, output);
  for (AppEntry const& entry : entries) {
    bool const packed = entry.IsFile() && blocks;
    if (packed) placer.BeforeFile(entry.size);
    output.PutString(entry.name);
    output.PutUInt(static_cast<std::uint8_t>(packed ? RecordKind::PACKED_FILE : entry.kind), 1);
    switch (entry.kind) {
      case RecordKind::DIRECTORY:
        output.PutUInt(entry.mode, 4);
        break;
      case RecordKind::SYMLINK:
      case RecordKind::HARD_LINK:
        output.PutString(entry.parent);
        output.PutString(entry.target);
        break;
      case RecordKind::TIMES:
        output.PutUInt(static_cast<std::uint64_t>(entry.seconds), 8);
        output.PutUInt(entry.nanoseconds, 4);
        break;
      case RecordKind::SET_VARIABLE:
      case RecordKind::PREPEND_VARIABLE:
      case RecordKind::ARGUMENT:
        output.PutString(entry.target);
        break;
      case RecordKind::FILE:
        output.PutString(entry.parent);
        output.PutUInt(entry.size, 8);
        output.PutUInt(entry.mode, 4);
        if (packed) {
          placer.AfterFile(entry.size);
        } else {
          ReadFileData(entry, output);
        }
        break;
      case RecordKind::BLOCK:
      case RecordKind::PACKED_FILE:
        throw PackError("an application entry cannot be a block or a packed file");
    }
  }
  output.Flush();
}
