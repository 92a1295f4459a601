/*
 * Maps a whole file read-only and locates its contents section via FindElfSection. It then checks
 * the section's framing: a 12-byte header (a 64-bit stream length and a 32-bit zero), the stream,
 * then one non-empty entry name ending in the section's only NUL. Only views are stored. They
 * point into the mapping, which Mapping unmaps when the object, or a constructor that throws, goes
 * away.
 */
#include "pack/deliverable_contents.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "pack/contents_assembly.h"
#include "pack/elf_sections.h"
#include "pack/input_file.h"
#include "pack/pack_error.h"
#include "support/little_endian.h"
#include "support/unique_fd.h"

DeliverableContents::DeliverableContents(std::string const& path) {
  InputFile const file = OpenExaminedInputFile(path);
  struct stat const& status = file.status;
  if (!S_ISREG(status.st_mode)) ThrowPackError(path, "not a deliverable: not a regular file");
  std::size_t const size = static_cast<std::size_t>(status.st_size);
  // An empty file is not mapped, since mmap refuses a zero length. The image then stays empty, and
  // the section lookup turns the file away.
  if (size != 0) {
    void* const address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd.get(), 0);
    if (address == MAP_FAILED) {
      // errno is saved before anything else can run and overwrite it.
      int const savedErrno = errno;
      ThrowPackErrno(path, "cannot read", savedErrno);
    }
    mapping_.address = address;
    mapping_.size = size;
  }
  std::string_view const image(static_cast<char const*>(mapping_.address), mapping_.size);
  std::optional<ElfSection> const section = FindElfSection(image, CONTENTS_SECTION, path);
  if (!section) ThrowPackError(path, "not a deliverable: no .nestbox section");
  if (section->type != SHT_PROGBITS || section->offset > image.size() ||
      section->size > image.size() - section->offset) {
    ThrowPackError(path, "not a deliverable: .nestbox section lies outside the file");
  }
  std::string_view const contents = image.substr(section->offset, section->size);
  // The four bytes at offset 8 must be zero.
  if (contents.size() < CONTENTS_HEADER_SIZE || LoadLittleEndian<std::uint32_t>(contents.data() + 8) != 0) {
    ThrowPackError(path, "not a deliverable: malformed .nestbox section");
  }
  std::uint64_t const streamSize = LoadLittleEndian<std::uint64_t>(contents.data());
  std::string_view const afterHeader = contents.substr(CONTENTS_HEADER_SIZE);
  // Rejecting equality leaves at least one byte for the entry name. For example, a 10-byte stream
  // with 10 bytes after the header is refused.
  if (streamSize >= afterHeader.size()) {
    ThrowPackError(path, "not a deliverable: stream length exceeds the .nestbox section");
  }
  std::string_view const tail = afterHeader.substr(streamSize);
  // The entry name and its one NUL end the section exactly.
  std::size_t const nul = tail.find('\0');
  // nul == 0 means an empty name. No NUL gives npos, and a NUL before the last byte leaves
  // trailing bytes; both fail the second test. `tail` is never empty here, because of the check
  // above.
  if (nul == 0 || nul != tail.size() - 1) {
    ThrowPackError(path, "not a deliverable: malformed entry name in .nestbox section");
  }
  stream_ = afterHeader.substr(0, streamSize);
  entryName_ = tail.substr(0, nul);
}

// Nothing was mapped for an empty file, so address is null and munmap is skipped.
DeliverableContents::Mapping::~Mapping() {
  if (address != nullptr) ::munmap(address, size);
}
