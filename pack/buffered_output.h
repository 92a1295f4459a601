#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pack/byte_sink.h"

// Writes a contents stream to a descriptor through a buffer of a megabyte.
// Failures raise a PackError naming `path`.
class BufferedOutput final : public ByteSink {
 public:
  BufferedOutput(int fd, std::string const& path);

  // The lowest `byteCount` bytes of value, little-endian.
  void PutUInt(std::uint64_t value, int byteCount);
  // A length of 32 bits, then the bytes.
  void PutString(std::string const& bytes);
  void PutBytes(std::string_view bytes);

  char* Reserve(std::size_t& wanted) override;
  void Commit(std::size_t reserved, std::size_t filled) override;

  void Flush();

 private:
  void Put(char c);

  int fd_;
  std::string const& path_;
  std::vector<char> buffer_;
};
