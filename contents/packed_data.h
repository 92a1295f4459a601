#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "contents/block_decoder.h"
#include "contents/block_ledger.h"
#include "contents/contents_reader.h"
#include "contents/contents_record.h"

// The data of packed file records, for a walk over a stream in order: the
// walk hands over each block record it meets, and a packed file takes its
// bytes, reading the block records right after its own when those met so
// far do not hold them all. A walk that only checks (verification, listing)
// counts sizes and leaves the blocks alone; one that extracts decodes them,
// ahead of the walk where threads can be had.
class PackedData {
 public:
  enum class Use { COUNT, DECODE };
  explicit PackedData(Use use) : use_(use) {}

  // A block record met by the walk; `atBlock` was positioned at it.
  void AddBlock(ContentsRecord const& block, ContentsReader const& atBlock);

  // Before every record that is not a block: no file may still wait for bytes.
  void Settle() const { ledger_.Settle(); }

  // Takes the next `size` bytes, reading block records from `reader` while
  // they are owed. When decoding, `consume` gets them in order, in pieces of
  // at most a block.
  void Take(std::uint64_t size, ContentsReader& reader,
            std::function<void(char const*, std::uint64_t)> const& consume = {});

  // At the end of the stream: every decoded byte was used.
  void Finish() const { ledger_.Finish(); }

 private:
  // Reads the block record that must come next and adds it.
  void PullBlock(ContentsReader& reader);

  Use use_;
  BlockLedger ledger_;
  std::unique_ptr<BlockDecoder> decoder_;
  std::deque<DecodedBlock> decoded_;
  std::uint64_t usedOfFront_ = 0;  // bytes of decoded_.front() taken already
};
