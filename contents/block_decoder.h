#pragma once

#include <zstd.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "contents/contents_reader.h"
#include "contents/contents_record.h"
#include "contents/decode_buffer.h"

// One block's decoded bytes, owned.
struct DecodedBlock {
  DecodeBuffer buffer;
  std::uint64_t size = 0;

  char const* bytes() const { return buffer.data(); }
};

struct DecodingContextDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DecodingContext = std::unique_ptr<ZSTD_DCtx, DecodingContextDeleter>;

// Each block must be exactly one current zstd frame that states its decoded
// size as the record does and carries a checksum, and must decode to that
// size with the checksum matching: a damaged or forged block never yields
// more bytes than its record allows, and no memory is taken for a frame
// before its header passes. What fails raises "Invalid contents buffer".
// Decodes the blocks of a stream ahead of the walk that uses them, on up to
// one thread per usable processor (none where there is only one): while the
// walk writes the files of one block, the next ones are decoded. It finds the
// blocks by reading the records from where it is started; the walk takes
// them in the same order. At most a few blocks are held decoded at a time.
class BlockDecoder {
 public:
  // `fromBlock` is positioned at the first block record that will be taken.
  explicit BlockDecoder(ContentsReader fromBlock);
  BlockDecoder(BlockDecoder const&) = delete;
  BlockDecoder& operator=(BlockDecoder const&) = delete;
  ~BlockDecoder();

  // The next block, `block` being its record as the walk read it; raises
  // "Invalid contents buffer" for a block that fails the rules above, and
  // std::bad_alloc as it came when memory ran out.
  DecodedBlock Next(ContentsRecord const& block);

  // A block the walk is done with: its memory decodes a later one.
  void Recycle(DecodedBlock&& used);

 private:
  struct Pending {
    char const* frame = nullptr;
    DecodedBlock decoded;
    std::exception_ptr error;
    bool done = false;
  };

  void Work();
  DecodedBlock DecodeInto(ZSTD_DCtx* context, ContentsRecord const& block);
  // Under the lock: reads on to the next block record, if any.
  bool FindNextBlock(ContentsRecord& block);

  std::mutex mutex_;
  std::condition_variable changed_;
  ContentsReader scan_;
  bool scanEnded_ = false;
  bool stopping_ = false;
  std::uint64_t claimed_ = 0;  // blocks found by the scan and given to a thread
  std::uint64_t taken_ = 0;    // blocks handed to the walk
  std::vector<Pending> pending_;  // a ring: block i in slot i % ahead_
  std::size_t ahead_ = 0;  // how many blocks may be claimed beyond the taken
  std::vector<DecodeBuffer> spare_;
  DecodingContext ownContext_;  // when Next decodes itself
  std::vector<std::thread> workers_;
};
