#include "pack/deliverable_verification.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "contents/build_identity.h"
#include "contents/embedded_contents.h"
#include "pack/check_table.h"
#include "pack/damage_location.h"
#include "pack/elf_build_id.h"
#include "pack/elf_sections.h"
#include "pack/input_file.h"
#include "pack/mapped_file.h"
#include "pack/pack_error.h"
#include "pack/printable.h"
#include "pack/sha1.h"
#include "support/little_endian.h"

namespace {

// A section found through the section headers, or nullopt when there is
// none or the headers cannot be read: a damaged file is not refused here.
std::optional<ElfSection> SectionIfReadable(std::string_view image, std::string_view name,
                                            std::string const& path) {
  try {
    return FindElfSection(image, name, path);
  } catch (PackError const&) {
    return std::nullopt;
  }
}

// How long the file must at least be for what its ELF header and program
// headers say: the section headers and every segment's file bytes.
std::uint64_t ExtentByHeaders(std::string_view image) {
  auto const load = [&]<typename T>(std::uint64_t offset, T) {
    bool const fits = offset <= image.size() && sizeof(T) <= image.size() - offset;
    return fits ? LoadLittleEndian<T>(image.data() + offset) : T{};
  };
  std::uint64_t const sections = load(offsetof(Elf64_Ehdr, e_shoff), Elf64_Off{});
  std::uint64_t extent =
      sections + load(offsetof(Elf64_Ehdr, e_shnum), Elf64_Half{}) * sizeof(Elf64_Shdr);
  std::uint64_t const programs = load(offsetof(Elf64_Ehdr, e_phoff), Elf64_Off{});
  std::uint64_t const count = load(offsetof(Elf64_Ehdr, e_phnum), Elf64_Half{});
  for (std::uint64_t index = 0; index < count; ++index) {
    std::uint64_t const header = programs + index * sizeof(Elf64_Phdr);
    if (load(header + offsetof(Elf64_Phdr, p_type), Elf64_Word{}) != PT_LOAD) continue;
    extent = std::max(extent, load(header + offsetof(Elf64_Phdr, p_offset), Elf64_Off{}) +
                                  load(header + offsetof(Elf64_Phdr, p_filesz), Elf64_Xword{}));
  }
  return extent;
}

// Read front to back, the pages read given back as it goes: a large
// deliverable is checked in a small process.
bool BuildIdMatches(MappedFile const& mapped, std::optional<FileRange> const& id) {
  if (!id) return false;
  constexpr std::size_t PIECE = 4 << 20;
  std::string_view const image = mapped.bytes();
  Sha1 sha1;
  for (std::size_t done = 0; done < image.size(); done += PIECE) {
    std::string_view const piece = image.substr(done, PIECE);
    if (id->offset >= done + piece.size() || id->offset + id->size <= done) {
      sha1.Update(piece);
    } else {
      std::string copy(piece);
      std::uint64_t const from = std::max<std::uint64_t>(id->offset, done) - done;
      std::uint64_t const to =
          std::min<std::uint64_t>(id->offset + id->size, done + piece.size()) - done;
      copy.replace(from, to - from, to - from, '\0');
      sha1.Update(copy);
    }
    mapped.ReleaseBefore(piece.data() + piece.size());
  }
  Sha1::Digest const digest = sha1.Finish();
  return std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()) ==
         image.substr(id->offset, id->size);
}

std::string SizeText(std::uint64_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Where the damage lies, for a deliverable whose identity does not match.
std::string Damage(std::string_view image, std::string const& path) {
  std::string_view section = CheckSectionAtEnd(image);
  std::uint64_t const extent = ExtentByHeaders(image);
  if (section.empty()) {
    std::optional<ElfSection> const found = SectionIfReadable(image, CHECK_SECTION, path);
    if (found) {
      if (found->offset > image.size() || found->size > image.size() - found->offset) {
        return "cut short: the file ends after " + SizeText(image.size()) +
               ", its record table at byte " + std::to_string(found->offset + found->size);
      }
      section = image.substr(found->offset, found->size);
    }
  }
  if (extent > image.size()) {
    return "cut short: the file ends after " + SizeText(image.size()) +
           ", its headers place data up to byte " + std::to_string(extent);
  }
  if (section.empty()) {
    // A deliverable linked by hand (--emit-asm) gets here intact too: the
    // linker makes its identity from the sections, not from the file.
    return DamageWithoutTable(path,
                              "it carries no record table (packed with --classic-stream "
                              "or by an earlier nestbox-pack; or linked by hand from "
                              "--emit-asm, whose build identity the linker computes "
                              "otherwise)");
  }
  std::optional<CheckTable> const table = DecodeCheckTable(section);
  std::string const tableBytes =
      "bytes " + std::to_string(section.data() - image.data()) + " to " +
      std::to_string(section.data() - image.data() + section.size() - 1) + " of the file";
  if (!table)
    return std::string("its record table, section ") + CHECK_SECTION + " (" + tableBytes + ")";
  if (table->fileSize < image.size()) {
    return SizeText(image.size() - table->fileSize) + " appended after its end (at byte " +
           std::to_string(table->fileSize) + ")";
  }
  if (table->fileSize > image.size()) {
    return "cut short: the file ends after " + SizeText(image.size()) + " of " +
           std::to_string(table->fileSize);
  }
  std::string const damage = DamageByTable(image, *table);
  if (!damage.empty()) return damage;
  std::optional<FileRange> const id = FindBuildIdInImage(image);
  if (!id) return "its build-id note cannot be found";
  return "its build-id note (bytes " + std::to_string(id->offset) + " to " +
         std::to_string(id->offset + id->size - 1) + " of the file)";
}

}  // namespace

Verification VerifyDeliverable(std::string const& path) {
  InputFile const file = OpenExaminedInputFile(path);
  if (!S_ISREG(file.status.st_mode)) ThrowPackError(path, "not a deliverable: not a regular file");
  MappedFile const mapped(file.fd.get(), 0, static_cast<std::uint64_t>(file.status.st_size), path);
  std::string_view const image = mapped.bytes();
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      static_cast<unsigned char>(image[EI_CLASS]) != ELFCLASS64 ||
      static_cast<unsigned char>(image[EI_DATA]) != ELFDATA2LSB) {
    ThrowPackError(path, "not a deliverable: not a 64-bit little-endian ELF file");
  }
  // A file with neither a contents section nor a record table is no
  // deliverable, damaged or not; one with either is judged by its bytes.
  // A file cut short may have lost its section headers: it is judged too.
  if (ExtentByHeaders(image) <= image.size() && !SectionIfReadable(image, CONTENTS_SECTION, path) &&
      CheckSectionAtEnd(image).empty() && !SectionIfReadable(image, CHECK_SECTION, path)) {
    ThrowPackError(path, "not a deliverable: no .nestbox section");
  }
  std::optional<FileRange> const id = FindBuildIdInImage(image);
  Verification result;
  if (BuildIdMatches(mapped, id)) {
    result.intact = true;
    result.message =
        Printable(path) + ": intact (build-id " + HexText(image.substr(id->offset, id->size)) + ")";
  } else {
    result.message = Printable(path) + ": damaged: " + Damage(image, path);
  }
  return result;
}
