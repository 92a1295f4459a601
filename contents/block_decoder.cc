#include "contents/block_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the checksum flag
#include <zstd.h>

#include <sys/mman.h>

#include <algorithm>
#include <exception>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

#include "support/quiet_thread.h"
#include "support/usable_processors.h"

namespace {

// Decoding scales with threads until the writes of the walk are the limit;
// past a few, more threads only hold more blocks in memory.
constexpr std::size_t DECODING_THREADS_MAX = 4;

[[noreturn]] void Invalid() { throw std::runtime_error("Invalid contents buffer"); }

// Decoding contexts (some 100 KiB each) live in memory of their own, mapped
// and unmapped with them: from malloc, a thread's context would stay in that
// thread's arena, whose top no trim gives back, for as long as the
// application runs. Each mapping starts with its length.
constexpr std::size_t MAPPING_HEADER = 16;  // keeps the alignment malloc gives

void* MapForZstd(void*, std::size_t size) {
  std::size_t const total = size + MAPPING_HEADER;
  void* const mapped =
      ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  *static_cast<std::size_t*>(mapped) = total;
  return static_cast<char*>(mapped) + MAPPING_HEADER;
}

void UnmapForZstd(void*, void* address) {
  if (address == nullptr) return;
  char* const mapped = static_cast<char*>(address) - MAPPING_HEADER;
  ::munmap(mapped, *reinterpret_cast<std::size_t*>(mapped));
}

DecodingContext NewContext() {
  DecodingContext context(ZSTD_createDCtx_advanced({MapForZstd, UnmapForZstd, nullptr}));
  if (!context) throw std::bad_alloc();
  return context;
}

// Before any memory is taken for it: one current frame, exactly the
// block's bytes, that states the record's size and carries a checksum.
void CheckFrame(ContentsRecord const& block) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, block.data, block.storedSize) != 0 ||
      header.frameType != ZSTD_frame || header.checksumFlag == 0 ||
      header.frameContentSize != block.size ||
      ZSTD_findFrameCompressedSize(block.data, block.storedSize) != block.storedSize) {
    Invalid();
  }
}

void Decode(ZSTD_DCtx* context, ContentsRecord const& block, char* into) {
  std::size_t const decoded =
      ZSTD_decompressDCtx(context, into, block.size, block.data, block.storedSize);
  if (ZSTD_isError(decoded) || decoded != block.size) Invalid();
}

}  // namespace

BlockDecoder::BlockDecoder(ContentsReader fromBlock) : scan_(fromBlock) {
  std::size_t const threads = std::min(UsableProcessors(), DECODING_THREADS_MAX);
  if (threads < 2) return;  // Next decodes each block itself
  ahead_ = threads + 1;
  pending_.resize(ahead_);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    std::thread worker = StartQuietThread([this] { Work(); });
    if (!worker.joinable()) break;
    workers_.push_back(std::move(worker));
  }
}

BlockDecoder::~BlockDecoder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

DecodedBlock BlockDecoder::DecodeInto(ZSTD_DCtx* context, ContentsRecord const& block) {
  CheckFrame(block);
  DecodedBlock decoded;
  decoded.size = block.size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto const fits = std::find_if(spare_.begin(), spare_.end(), [&](DecodeBuffer const& spare) {
      return spare.capacity() >= block.size;
    });
    if (fits != spare_.end()) {
      decoded.buffer = std::move(*fits);
      spare_.erase(fits);
    }
  }
  if (decoded.buffer.data() == nullptr) decoded.buffer = DecodeBuffer(block.size);
  Decode(context, block, decoded.buffer.data());
  return decoded;
}

void BlockDecoder::Recycle(DecodedBlock&& used) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Enough for the blocks in flight; more would only hold memory.
  if (spare_.size() <= ahead_) spare_.push_back(std::move(used.buffer));
}

bool BlockDecoder::FindNextBlock(ContentsRecord& block) {
  // A record that does not parse ends the scan: the walk meets it too and
  // raises there.
  try {
    while (ReadStreamRecord(scan_, block)) {
      if (block.kind == RecordKind::BLOCK) return true;
    }
  } catch (std::exception const&) {
  }
  scanEnded_ = true;
  return false;
}

void BlockDecoder::Work() {
  DecodingContext context;
  ContentsRecord block;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (!scanEnded_ && claimed_ < taken_ + ahead_); });
    if (stopping_) return;
    if (!FindNextBlock(block)) {
      changed_.notify_all();
      continue;
    }
    // At most ahead_ blocks are claimed and not yet taken, so each has a
    // slot of its own and nothing is allocated under the lock.
    std::uint64_t const index = claimed_++;
    Pending& slot = pending_[index % ahead_];
    slot = Pending();
    slot.frame = block.data;
    lock.unlock();
    DecodedBlock decoded;
    std::exception_ptr error;
    try {
      if (!context) context = NewContext();
      decoded = DecodeInto(context.get(), block);
    } catch (...) {
      error = std::current_exception();  // raised by Next, in the walk's thread
    }
    lock.lock();
    slot.decoded = std::move(decoded);
    slot.error = error;
    slot.done = true;
    changed_.notify_all();
  }
}

DecodedBlock BlockDecoder::Next(ContentsRecord const& block) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::uint64_t const index = taken_;
  auto const claimed = [&] { return !workers_.empty() && claimed_ > index; };
  changed_.wait(lock, [&] {
    return workers_.empty() || (claimed() && pending_[index % ahead_].done) ||
           (scanEnded_ && !claimed());
  });
  ++taken_;
  if (!claimed()) {
    lock.unlock();
    // No threads, or a scan that ended before the walk's block: decoded here.
    if (!ownContext_) ownContext_ = NewContext();
    return DecodeInto(ownContext_.get(), block);
  }
  Pending slot = std::move(pending_[index % ahead_]);
  pending_[index % ahead_] = Pending();
  lock.unlock();
  changed_.notify_all();
  if (slot.error) std::rethrow_exception(slot.error);
  if (slot.frame != block.data) Invalid();
  return std::move(slot.decoded);
}

// zstd's decoder also reads the frame formats of its releases before 1.0,
// and refers to those decoders wherever it checks a frame's format. Blocks
// are only ever current frames: Decode refuses any other before the decoder
// sees it, so those decoders would be 90 KB of every deliverable that no run
// can reach. These definitions stand in for them (they come before the
// archive's in the link, so its legacy objects are never pulled in) and
// end the process should one be reached after all.
#define NESTBOX_UNREACHABLE_LEGACY(name) \
  extern "C" [[noreturn]] void name() { std::abort(); }
#define NESTBOX_UNREACHABLE_LEGACY_VERSION(v)                    \
  NESTBOX_UNREACHABLE_LEGACY(ZBUFFv##v##_createDCtx)              \
  NESTBOX_UNREACHABLE_LEGACY(ZBUFFv##v##_decompressContinue)      \
  NESTBOX_UNREACHABLE_LEGACY(ZBUFFv##v##_decompressInitDictionary) \
  NESTBOX_UNREACHABLE_LEGACY(ZBUFFv##v##_freeDCtx)                \
  NESTBOX_UNREACHABLE_LEGACY(ZSTDv##v##_createDCtx)               \
  NESTBOX_UNREACHABLE_LEGACY(ZSTDv##v##_decompress_usingDict)     \
  NESTBOX_UNREACHABLE_LEGACY(ZSTDv##v##_findFrameSizeInfoLegacy)  \
  NESTBOX_UNREACHABLE_LEGACY(ZSTDv##v##_freeDCtx)                 \
  NESTBOX_UNREACHABLE_LEGACY(ZSTDv##v##_getFrameParams)
NESTBOX_UNREACHABLE_LEGACY_VERSION(05)
NESTBOX_UNREACHABLE_LEGACY_VERSION(06)
NESTBOX_UNREACHABLE_LEGACY_VERSION(07)
