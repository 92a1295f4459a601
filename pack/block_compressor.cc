/*
 * Cuts the data of every file entry, end to end, into PACKED_BLOCK_SIZE blocks and compresses them
 * with zstd. CompressFileData streams each file through ReadFileData into a BlockFiller, which as
 * a ByteSink hands out room in the current block. A full block joins batch_, and once batch_ holds
 * batchSize_ blocks the batch is compressed in parallel and appended to blocks_ in order. Finish
 * must come last: it hands over the partial block and compresses what is left.
 */
#include "pack/block_compressor.h"

#include <zstd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "pack/byte_sink.h"
#include "pack/file_data.h"
#include "pack/pack_error.h"
#include "support/quiet_thread.h"
#include "support/usable_processors.h"

namespace {

// At the highest levels a compression context takes some 50 MiB besides its
// block: on a machine of many processors, this many threads already pack at
// the speed of the disk, in a few hundred megabytes.
constexpr std::size_t COMPRESSING_THREADS_MAX = 8;

struct ContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// A fresh context per call, so threads share no zstd state; the output is sized to compressBound
// so that one ZSTD_compress2 call finishes the frame.
CompressedBlock Compress(std::string const& data, int level) {
  std::unique_ptr<ZSTD_CCtx, ContextDeleter> const context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  CompressedBlock block;
  block.originalSize = data.size();
  block.frame.resize(ZSTD_compressBound(data.size()));
  // The launcher refuses a frame without its size or checksum.
  std::size_t result = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(result)) {
    result = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  }
  if (!ZSTD_isError(result)) {
    result = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  }
  if (!ZSTD_isError(result)) {
    result = ZSTD_compress2(context.get(), block.frame.data(), block.frame.size(), data.data(),
                            data.size());
  }
  if (ZSTD_isError(result)) {
    throw PackError(std::string("cannot compress: ") + ZSTD_getErrorName(result));
  }
  block.frame.resize(result);
  // Blocks are held until the end, so the slack left by the bound-sized buffer is given back.
  block.frame.shrink_to_fit();
  return block;
}

// Gathers file data into blocks and compresses them a batch at a time, one
// block a thread.
class BlockFiller final : public ByteSink {
 public:
  // Batch size is the usable processor count capped at COMPRESSING_THREADS_MAX.
  explicit BlockFiller(int level)
      : level_(level), batchSize_(std::min(UsableProcessors(), COMPRESSING_THREADS_MAX)) {}

  // A full block is handed over only at the next request. Example: with 100 bytes free, a request
  // for 4096 is cut to 100; the following Reserve sees the block full and starts a new one.
  char* Reserve(std::size_t& wanted) override {
    if (current_.size() == PACKED_BLOCK_SIZE) HandOver();
    wanted = std::min<std::size_t>(wanted, PACKED_BLOCK_SIZE - current_.size());
    std::size_t const used = current_.size();
    current_.resize(used + wanted);
    return current_.data() + used;
  }
  void Commit(std::size_t reserved, std::size_t filled) override {
    // Shrinks by what went unfilled: reserved 100 and filled 60 leaves the block 40 bytes shorter.
    current_.resize(current_.size() - reserved + filled);
  }

  std::vector<CompressedBlock> Finish() {
    if (!current_.empty()) HandOver();
    CompressBatch();
    return std::move(blocks_);
  }

 private:
  // The moved-from string is reset and reserved in full, so filling a block never reallocates.
  void HandOver() {
    batch_.push_back(std::move(current_));
    current_ = std::string();
    current_.reserve(PACKED_BLOCK_SIZE);
    if (batch_.size() == batchSize_) CompressBatch();
  }

  // Blocks 1 onward go to helper threads and block 0 to the calling thread. Every helper is joined
  // before any error is rethrown, since the lambda refers to locals. The error with the lowest
  // index wins, and results are appended by index so block order follows data order.
  void CompressBatch() {
    std::vector<CompressedBlock> compressed(batch_.size());
    std::vector<std::exception_ptr> errors(batch_.size());
    auto compressOne = [&](std::size_t i) {
      try {
        compressed[i] = Compress(batch_[i], level_);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < batch_.size(); ++i) {
      std::thread helper = StartQuietThread([&compressOne, i] { compressOne(i); });
      // A thread that could not be started is not joinable; its block is compressed here instead.
      if (!helper.joinable()) {
        compressOne(i);  // no thread to be had: this one does it
        continue;
      }
      helpers.push_back(std::move(helper));
    }
    if (!batch_.empty()) compressOne(0);
    for (std::thread& helper : helpers) helper.join();
    for (std::exception_ptr const& error : errors) {
      if (error) std::rethrow_exception(error);
    }
    for (CompressedBlock& block : compressed) blocks_.push_back(std::move(block));
    batch_.clear();
  }

  int level_;
  std::size_t batchSize_;
  std::string current_;
  std::vector<std::string> batch_;
  std::vector<CompressedBlock> blocks_;
};

}  // namespace

// Only FILE entries carry data; directories, links, hard links and times records add none.
std::vector<CompressedBlock> CompressFileData(std::vector<AppEntry> const& entries, int level) {
  BlockFiller filler(level);
  for (AppEntry const& entry : entries) {
    if (entry.IsFile()) ReadFileData(entry, filler);
  }
  return filler.Finish();
}
