#include "contents/packed_data.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

void PackedData::AddBlock(ContentsRecord const& block, ContentsReader const& atBlock) {
  ledger_.AddBlock(block.size);
  if (use_ == Use::COUNT) return;
  if (!decoder_) decoder_ = std::make_unique<BlockDecoder>(atBlock);
  decoded_.push_back(decoder_->Next(block));
}

void PackedData::PullBlock(ContentsReader& reader) {
  ContentsReader const atBlock = reader;
  ContentsRecord block;
  if (!ReadStreamRecord(reader, block) || block.kind != RecordKind::BLOCK) {
    throw std::runtime_error("Invalid contents buffer");
  }
  AddBlock(block, atBlock);
}

void PackedData::Take(std::uint64_t size, ContentsReader& reader,
                      std::function<void(char const*, std::uint64_t)> const& consume) {
  ledger_.AddFile(size);
  if (use_ == Use::COUNT) {
    while (ledger_.Owing()) PullBlock(reader);
    return;
  }
  // Decoded bytes not yet taken are exactly what the ledger holds beyond
  // the files' bytes, so a block is pulled only when none are left.
  for (std::uint64_t left = size; left > 0;) {
    if (decoded_.empty()) {
      PullBlock(reader);
      continue;
    }
    DecodedBlock const& front = decoded_.front();
    std::uint64_t const piece = std::min(left, front.size - usedOfFront_);
    consume(front.bytes() + usedOfFront_, piece);
    usedOfFront_ += piece;
    left -= piece;
    if (usedOfFront_ == front.size) {
      // The walk holds at most the block it writes from.
      decoder_->Recycle(std::move(decoded_.front()));
      decoded_.pop_front();
      usedOfFront_ = 0;
    }
  }
}
