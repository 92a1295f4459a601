#include "pack/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>

#include "pack/pack_error.h"

MappedFile::MappedFile(int fd, std::uint64_t offset, std::uint64_t size, std::string const& path)
    : size_(static_cast<std::size_t>(size)) {
  if (size_ == 0) return;
  void* const address =
      ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) {
    int const savedErrno = errno;
    ThrowPackErrno(path, "cannot read", savedErrno);
  }
  address_ = address;
}

MappedFile::~MappedFile() {
  if (address_ != nullptr) ::munmap(address_, size_);
}
