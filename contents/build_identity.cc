/*
 * Finds the running executable's GNU build-id in the program headers the loader has already
 * mapped. OwnBuildIdentity hands FindInMainProgram to dl_iterate_phdr and stops after the first
 * object visited. Each PT_NOTE segment of that object goes to FindGnuBuildId. The descriptor found
 * there is copied into a string that is kept for the life of the process.
 */
#include "contents/build_identity.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <stdexcept>

namespace {

constexpr char GNU_NOTE_NAME[] = "GNU";  // with its NUL, as the note stores it

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  // Rounds up to a multiple of a nonzero alignment: 13 at alignment 4 gives 16, and 16 stays 16.
  return (value + alignment - 1) / alignment * alignment;
}

std::uint32_t ReadWord(char const* at) {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// dl_iterate_phdr visits the main program first: its notes are the only ones
// looked at, since a library's build-id says nothing about the deliverable.
int FindInMainProgram(dl_phdr_info* info, std::size_t, void* data) {
  auto* const identity = static_cast<std::string*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    ElfW(Phdr) const& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    std::string_view const notes(
        reinterpret_cast<char const*>(info->dlpi_addr + header.p_vaddr),
        header.p_memsz);
    std::string_view const id = FindGnuBuildId(notes, header.p_align);
    if (!id.empty()) {
      identity->assign(id);
      break;
    }
  }
  // A nonzero return ends the iteration after this first object, whether or not a note was found.
  return 1;
}

}  // namespace

std::string_view FindGnuBuildId(std::string_view notes, std::uint64_t alignment) {
  // Linkers write 4 for the classic notes and 8 for .note.gnu.property;
  // 0 and 1 mean no constraint, which for notes is 4.
  if (alignment != 8) alignment = 4;
  constexpr std::uint64_t HEADER = 3 * sizeof(std::uint32_t);
  std::uint64_t offset = 0;
  // A note is three words (name size, descriptor size, type), then the name padded to the
  // alignment, then the descriptor. For example, "GNU" with its NUL at alignment 4 puts the
  // descriptor at 16, and a 20-byte descriptor puts the next note at 36.
  while (notes.size() - offset >= HEADER) {
    char const* const note = notes.data() + offset;
    std::uint64_t const nameSize = ReadWord(note);
    std::uint64_t const descSize = ReadWord(note + 4);
    std::uint32_t const type = ReadWord(note + 8);
    std::uint64_t const descOffset = AlignUp(HEADER + nameSize, alignment);
    std::uint64_t const left = notes.size() - offset;
    // Each check subtracts before it compares, so huge sizes in a damaged note cannot wrap past
    // the segment's end.
    if (descOffset > left || descSize > left - descOffset) return {};
    if (type == NT_GNU_BUILD_ID && nameSize == sizeof GNU_NOTE_NAME &&
        std::memcmp(note + HEADER, GNU_NOTE_NAME, sizeof GNU_NOTE_NAME) == 0 &&
        descSize != 0) {
      return notes.substr(offset + descOffset, descSize);
    }
    std::uint64_t const next = AlignUp(descOffset + descSize, alignment);
    // Stopping here keeps offset below notes.size(), so the loop's subtraction never wraps.
    if (next >= left) return {};
    offset += next;
  }
  return {};
}

std::string const& OwnBuildIdentity() {
  static std::string const identity = [] {
    std::string found;
    ::dl_iterate_phdr(FindInMainProgram, &found);
    if (found.empty()) {
      throw std::runtime_error(
          "Deliverable has no build identity: link it with -Wl,--build-id=sha1");
    }
    return found;
  }();
  return identity;
}

std::string HexText(std::string_view bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (unsigned char const byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}
