/*
 * Collects a contents stream in a buffer of BUFFER_SIZE bytes and writes it to fd_ through
 * WriteFully each time the buffer is full. Put, PutUInt, PutString and PutBytes all fill it, and
 * as a ByteSink it lets file data be read straight into it. Nothing here writes the last partial
 * buffer, so the caller has to call Flush at the end.
 */
#include "pack/buffered_output.h"

#include <algorithm>
#include <limits>

#include "pack/output_files.h"
#include "pack/pack_error.h"

namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 20;

}  // namespace

BufferedOutput::BufferedOutput(int fd, std::string const& path) : fd_(fd), path_(path) {
  buffer_.reserve(BUFFER_SIZE);
}

// Example: 0x1234 with byteCount 2 puts 0x34, then 0x12.
void BufferedOutput::PutUInt(std::uint64_t value, int byteCount) {
  for (int i = 0; i < byteCount; ++i) {
    Put(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

void BufferedOutput::PutString(std::string const& bytes) {
  // The length goes in a 4-byte field, so longer strings cannot be represented.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw PackError("a name is too long for the contents stream");
  }
  PutUInt(bytes.size(), 4);
  for (char const c : bytes) Put(c);
}

// Reserve may give less room than asked for, so the copy repeats until every byte is in.
void BufferedOutput::PutBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t room = bytes.size();
    char* const target = Reserve(room);
    std::copy_n(bytes.data(), room, target);
    bytes.remove_prefix(room);
  }
}

// Flushes only when the buffer is full; otherwise the room offered is cut to what is free.
char* BufferedOutput::Reserve(std::size_t& wanted) {
  if (buffer_.size() == BUFFER_SIZE) Flush();
  wanted = std::min(wanted, BUFFER_SIZE - buffer_.size());
  std::size_t const used = buffer_.size();
  buffer_.resize(used + wanted);
  return buffer_.data() + used;
}

void BufferedOutput::Commit(std::size_t reserved, std::size_t filled) {
  buffer_.resize(buffer_.size() - reserved + filled);
}

void BufferedOutput::Flush() {
  WriteFully(fd_, std::string_view(buffer_.data(), buffer_.size()), path_);
  buffer_.clear();
}

void BufferedOutput::Put(char c) {
  if (buffer_.size() == BUFFER_SIZE) Flush();
  buffer_.push_back(c);
}
