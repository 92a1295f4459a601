#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

// Memory for one decoded block, mapped whole and populated in one call:
// written page by page instead, a block of 4 MiB takes a thousand faults,
// which cost a fresh run more than its decoding. Unmapped when it goes, so
// the launcher gives it back to the system before the entry runs.
class DecodeBuffer {
 public:
  DecodeBuffer() = default;
  explicit DecodeBuffer(std::uint64_t capacity) : capacity_(capacity) {
    void* const mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(mapped);
  }
  DecodeBuffer(DecodeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  DecodeBuffer& operator=(DecodeBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~DecodeBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }

  char* data() const { return data_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  std::uint64_t capacity_ = 0;
};
