#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Bytes of a file mapped read-only, unmapped when the object goes. `offset`
// must be a multiple of the page size.
class MappedFile {
 public:
  // Raises a PackError naming `path` when the mapping fails.
  MappedFile(int fd, std::uint64_t offset, std::uint64_t size, std::string const& path);
  MappedFile(MappedFile const&) = delete;
  MappedFile& operator=(MappedFile const&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<char const*>(address_), size_}; }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
};
