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

  // Gives back the pages wholly before `position`, which lies in bytes():
  // the file's pages stay in the page cache, but no longer count towards
  // this process, so that reading a large file through the mapping front
  // to back keeps the process small.
  void ReleaseBefore(char const* position) const;

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
  mutable std::size_t released_ = 0;
};
