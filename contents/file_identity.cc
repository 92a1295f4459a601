/*
 * Reads an open file's ELF header and program headers with positioned reads, then hands each
 * PT_NOTE segment of at most 64 KiB to FindGnuBuildId. It returns the first identity found, and an
 * empty string when a read comes up short or no segment holds one.
 */
#include "contents/file_identity.h"

#include <elf.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "contents/build_identity.h"

namespace {

// Far above what any linker writes; a header that claims more is not one
// worth reading.
constexpr std::size_t MAX_PROGRAM_HEADERS = 256;
// A PT_NOTE segment larger than this is skipped unread, so a bogus p_filesz cannot make the loop
// allocate a huge string.
constexpr std::uint64_t MAX_NOTES_BYTES = 64 * 1024;
constexpr unsigned char NATIVE_DATA =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  ssize_t const got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  return got == static_cast<ssize_t>(size);
}

bool OfThisMachine(Elf64_Ehdr const& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == NATIVE_DATA &&
         header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum <= MAX_PROGRAM_HEADERS;
}

}  // namespace

std::string FileBuildIdentity(int fd) {
  Elf64_Ehdr header {};
  if (!ReadAt(fd, &header, sizeof header, 0) || !OfThisMachine(header)) return {};
  // OfThisMachine has capped e_phnum at 256, so this vector and its read are at most 256 entries.
  std::vector<Elf64_Phdr> programHeaders(header.e_phnum);
  if (!ReadAt(fd, programHeaders.data(), programHeaders.size() * sizeof(Elf64_Phdr),
              header.e_phoff)) {
    return {};
  }
  for (Elf64_Phdr const& segment : programHeaders) {
    if (segment.p_type != PT_NOTE || segment.p_filesz > MAX_NOTES_BYTES) continue;
    std::string notes(segment.p_filesz, '\0');
    if (!ReadAt(fd, notes.data(), notes.size(), segment.p_offset)) return {};
    std::string_view const identity = FindGnuBuildId(notes, segment.p_align);
    if (!identity.empty()) return std::string(identity);
  }
  return {};
}
