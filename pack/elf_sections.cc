/*
 * Finds a named section in a 64-bit little-endian ELF image held in memory, raising a PackError
 * that begins "not a deliverable" for anything else. FindElfSection checks the identification
 * bytes first. ReadSectionTable then takes the section header table's place, count and name-table
 * index from the ELF header, following extended numbering into header 0. SectionNames bounds the
 * name string table, and the scan compares each header's name with the one wanted. Every header
 * field goes through ImageReader, whose reads test bounds and whose positions test overflow.
 */
#include "pack/elf_sections.h"

#include <elf.h>

#include <cstddef>
#include <cstring>

#include "pack/pack_error.h"
#include "support/little_endian.h"

namespace {

// e_shentsize must equal this, so that each header is read at its index times this size.
constexpr std::uint64_t SECTION_HEADER_SIZE = sizeof(Elf64_Shdr);

class ImageReader {
 public:
  ImageReader(std::string_view image, std::string const& path) : image_(image), path_(path) {}

  template <typename T>
  T Read(std::uint64_t offset) const {
    // Written as a subtraction so that offset plus the field's size cannot wrap around.
    if (offset > image_.size() || sizeof(T) > image_.size() - offset) {
      ThrowPackError(path_, "not a deliverable: ELF headers lie outside the file");
    }
    return LoadLittleEndian<T>(image_.data() + offset);
  }

  // A field of the section header `index` of the table at `tableOffset`,
  // refusing a position that overflows.
  template <typename T>
  T HeaderField(std::uint64_t tableOffset, std::uint64_t index, std::size_t field) const {
    std::uint64_t position = 0;
    // For index 2, a table at 0x1000 and sh_offset at byte 24 of a header, the position is 2 * 64
    // + 0x1000 + 24 = 0x1098; Read then tests that eight bytes fit there.
    if (__builtin_mul_overflow(index, SECTION_HEADER_SIZE, &position) ||
        __builtin_add_overflow(position, tableOffset, &position) ||
        __builtin_add_overflow(position, field, &position)) {
      ThrowPackError(path_, "not a deliverable: ELF headers lie outside the file");
    }
    return Read<T>(position);
  }

 private:
  std::string_view image_;
  std::string const& path_;
};

struct SectionTable {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::uint64_t namesIndex = 0;
};

void RequireElf64LittleEndian(std::string_view image, std::string const& path) {
  // Requiring the whole ELF header up front means every e_* field read that follows lies inside
  // the image.
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    ThrowPackError(path, "not a deliverable: not an ELF file");
  }
  if (static_cast<unsigned char>(image[EI_CLASS]) != ELFCLASS64 ||
      static_cast<unsigned char>(image[EI_DATA]) != ELFDATA2LSB) {
    ThrowPackError(path, "not a deliverable: not a 64-bit little-endian ELF file");
  }
}

SectionTable ReadSectionTable(ImageReader const& reader, std::string const& path) {
  SectionTable table;
  table.offset = reader.Read<Elf64_Off>(offsetof(Elf64_Ehdr, e_shoff));
  auto const entrySize = reader.Read<Elf64_Half>(offsetof(Elf64_Ehdr, e_shentsize));
  table.count = reader.Read<Elf64_Half>(offsetof(Elf64_Ehdr, e_shnum));
  table.namesIndex = reader.Read<Elf64_Half>(offsetof(Elf64_Ehdr, e_shstrndx));
  if (table.offset == 0) ThrowPackError(path, "not a deliverable: no section headers");
  if (entrySize != SECTION_HEADER_SIZE) {
    ThrowPackError(path, "not a deliverable: unexpected ELF section header size");
  }
  // Extended numbering: the real values live in the first section header.
  if (table.count == 0) {
    table.count = reader.HeaderField<Elf64_Xword>(table.offset, 0, offsetof(Elf64_Shdr, sh_size));
  }
  if (table.namesIndex == SHN_XINDEX) {
    table.namesIndex = reader.HeaderField<Elf64_Word>(table.offset, 0, offsetof(Elf64_Shdr, sh_link));
  }
  // This also refuses a count of zero, so the test of the table's last entry that follows never
  // wraps count - 1.
  if (table.namesIndex >= table.count) {
    ThrowPackError(path, "not a deliverable: no section name table");
  }
  // The whole table must fit before any entry of it is trusted.
  reader.HeaderField<Elf64_Xword>(table.offset, table.count - 1, offsetof(Elf64_Shdr, sh_entsize));
  return table;
}

std::string_view SectionNames(std::string_view image, ImageReader const& reader,
                              SectionTable const& table, std::string const& path) {
  auto const offset =
      reader.HeaderField<Elf64_Off>(table.offset, table.namesIndex, offsetof(Elf64_Shdr, sh_offset));
  auto const size =
      reader.HeaderField<Elf64_Xword>(table.offset, table.namesIndex, offsetof(Elf64_Shdr, sh_size));
  // The name table's own offset and size come from the file, so they get the same overflow-free
  // bounds test.
  if (offset > image.size() || size > image.size() - offset) {
    ThrowPackError(path, "not a deliverable: section name table lies outside the file");
  }
  return image.substr(offset, size);
}

}  // namespace

std::optional<ElfSection> FindElfSection(std::string_view image, std::string_view name,
                                         std::string const& path) {
  RequireElf64LittleEndian(image, path);
  ImageReader const reader(image, path);
  SectionTable const table = ReadSectionTable(reader, path);
  std::string_view const names = SectionNames(image, reader, table, path);

  for (std::uint64_t index = 0; index < table.count; ++index) {
    auto const nameOffset =
        reader.HeaderField<Elf64_Word>(table.offset, index, offsetof(Elf64_Shdr, sh_name));
    // A name offset outside the name table, or a name with no NUL before the table ends, skips
    // that header instead of failing the search.
    if (nameOffset >= names.size()) continue;
    std::string_view candidate = names.substr(nameOffset);
    std::size_t const end = candidate.find('\0');
    if (end == std::string_view::npos) continue;
    if (candidate.substr(0, end) != name) continue;
    ElfSection section;
    section.type = reader.HeaderField<Elf64_Word>(table.offset, index, offsetof(Elf64_Shdr, sh_type));
    section.offset = reader.HeaderField<Elf64_Off>(table.offset, index, offsetof(Elf64_Shdr, sh_offset));
    section.size = reader.HeaderField<Elf64_Xword>(table.offset, index, offsetof(Elf64_Shdr, sh_size));
    // The first header whose name matches wins; its type, offset and size are returned without
    // being tested here against the image's size.
    return section;
  }
  return std::nullopt;
}
