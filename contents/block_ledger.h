#pragma once

#include <cstdint>
#include <stdexcept>

// Counts the bytes of packed files against the decoded bytes of the blocks
// met so far, by the stream's rule: the blocks that hold a packed file's data
// come before its record or right after it, and the stream ends with every
// decoded byte used. Reading the stream in order, that is: a block comes only
// when every byte decoded so far is used (AddBlock), at every record other
// than a block no file may still wait for bytes (Settle), and at the end
// none are left over (Finish). So a walk holds at most the one block it
// takes bytes from: blocks piled up ahead of the files that use them would
// make a small stream take any amount of memory. Only sizes are compared:
// nothing here needs a block decoded.
class BlockLedger {
 public:
  void AddBlock(std::uint64_t decodedSize) {
    if (decoded_ > used_ || __builtin_add_overflow(decoded_, decodedSize, &decoded_)) Invalid();
  }
  void AddFile(std::uint64_t size) {
    if (__builtin_add_overflow(used_, size, &used_)) Invalid();
  }
  // Whether a file met so far still waits for bytes of blocks to come.
  bool Owing() const { return used_ > decoded_; }
  void Settle() const {
    if (Owing()) Invalid();
  }
  void Finish() const {
    if (used_ != decoded_) Invalid();
  }

 private:
  [[noreturn]] static void Invalid() { throw std::runtime_error("Invalid contents buffer"); }

  std::uint64_t decoded_ = 0;
  std::uint64_t used_ = 0;
};
