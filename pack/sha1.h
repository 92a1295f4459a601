#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// SHA-1 (FIPS 180-4), fed in pieces of any size. It computes the GNU build-id
// note of a written deliverable, as `ld --build-id=sha1` would name a build:
// a digest that changes with every byte, not a guard against forgery.
class Sha1 {
 public:
  using Digest = std::array<unsigned char, 20>;

  Sha1();
  void Update(std::string_view bytes);
  // Pads, returns the digest; the object is not fed again afterwards.
  Digest Finish();

 private:
  void Compress(unsigned char const* block);
  void CompressBlocks(unsigned char const* blocks, std::size_t count);

  std::uint32_t state_[5];
  unsigned char pending_[64];
  std::size_t pendingSize_ = 0;
  std::uint64_t totalBytes_ = 0;
};
