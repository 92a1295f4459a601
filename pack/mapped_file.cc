/*
 * Maps a range of a file read-only and shared, and lets a reader moving front to back drop the
 * resident pages it has already passed. ReleaseBefore advises the kernel from the last released
 * point up to the page boundary before a position, and keeps that point in released_ so no range
 * is advised twice. The destructor unmaps whatever was mapped.
 */
#include "pack/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "pack/pack_error.h"

MappedFile::MappedFile(int fd, std::uint64_t offset, std::uint64_t size, std::string const& path)
    : size_(static_cast<std::size_t>(size)) {
  // mmap refuses a zero length, so an empty range maps nothing: address_ stays null, bytes() is
  // empty and the destructor skips munmap.
  if (size_ == 0) return;
  void* const address =
      ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) {
    int const savedErrno = errno;
    ThrowPackErrno(path, "cannot read", savedErrno);
  }
  address_ = address;
}

void MappedFile::ReleaseBefore(char const* position) const {
  static std::size_t const pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto const offset = static_cast<std::size_t>(position - static_cast<char const*>(address_));
  // Rounds down to a whole page, so the page holding `position` stays resident: with 4096-byte
  // pages, an offset of 10000 gives an end of 8192.
  std::size_t const end = offset / pageSize * pageSize;
  // released_ only grows, so a position at or before the released point does nothing.
  if (end <= released_) return;
  // Only a hint: a failure leaves the pages counted, nothing else.
  ::madvise(static_cast<char*>(address_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

MappedFile::~MappedFile() {
  if (address_ != nullptr) ::munmap(address_, size_);
}
