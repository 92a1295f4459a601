#pragma once

#include <cstdint>
#include <stdexcept>

// Counts the bytes of packed files against the decoded bytes of the blocks
// met so far, by the stream's rule: the blocks that hold a packed file's data
// come before its record or right after it, and the stream ends with every
// decoded byte used. Reading the stream in order, that is: at every record
// other than a block, no file may still wait for bytes (Settle), and at the
// end none are left over (Finish). Only sizes are compared: nothing here
// needs a block decoded.
class BlockLedger {
 public:
  void AddBlock(std::uint64_t decodedSize) {
    if (__builtin_add_overflow(decoded_, decodedSize, &decoded_)) Invalid();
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
