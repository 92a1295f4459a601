/*
 * Finds the GNU build-id descriptor of a 64-bit little-endian ELF image by walking its program
 * headers and checking each offset and size against the image before reading. Returns the
 * descriptor's byte range in the file, or nullopt when the header, the program header table or a
 * build-id note is missing.
 */
#include "pack/elf_build_id.h"

#include <elf.h>

#include <cstddef>

#include "contents/build_identity.h"
#include "support/little_endian.h"

namespace {

// Compares size with the remaining bytes rather than computing offset + size, so large values
// cannot wrap.
bool Fits(std::string_view image, std::uint64_t offset, std::uint64_t size) {
  return offset <= image.size() && size <= image.size() - offset;
}

}  // namespace

std::optional<FileRange> FindBuildIdInImage(std::string_view image) {
  if (!Fits(image, 0, sizeof(Elf64_Ehdr))) return std::nullopt;
  // Reads without bounds checks; every call site checks Fits first.
  auto const field = [&]<typename T>(std::uint64_t offset, T) {
    return LoadLittleEndian<T>(image.data() + offset);
  };
  std::uint64_t const table = field(offsetof(Elf64_Ehdr, e_phoff), Elf64_Off{});
  std::uint64_t const count = field(offsetof(Elf64_Ehdr, e_phnum), Elf64_Half{});
  // count is at most 65535, so count * sizeof(Elf64_Phdr) cannot overflow.
  if (table > image.size() || !Fits(image, table, count * sizeof(Elf64_Phdr))) return std::nullopt;
  for (std::uint64_t index = 0; index < count; ++index) {
    std::uint64_t const header = table + index * sizeof(Elf64_Phdr);
    if (field(header + offsetof(Elf64_Phdr, p_type), Elf64_Word{}) != PT_NOTE) continue;
    std::uint64_t const offset = field(header + offsetof(Elf64_Phdr, p_offset), Elf64_Off{});
    std::uint64_t const size = field(header + offsetof(Elf64_Phdr, p_filesz), Elf64_Xword{});
    if (!Fits(image, offset, size)) continue;
    std::string_view const id = FindGnuBuildId(
        image.substr(offset, size), field(header + offsetof(Elf64_Phdr, p_align), Elf64_Xword{}));
    if (id.empty()) continue;
    // The substring shares the image's buffer, so the pointer difference gives the file offset.
    return FileRange{static_cast<std::uint64_t>(id.data() - image.data()), id.size()};
  }
  return std::nullopt;
}
