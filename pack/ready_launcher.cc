/*
 * Finds and validates the prebuilt launcher that a deliverable is made from. ReadyLauncherPath
 * looks beside the running program. ReadReadyLauncher reads the whole file into launcher.image and
 * runs the checks in order: the file header, which records the machine; the section table, which
 * finds the one empty .nestbox section and the alignment of the unloaded sections behind it; the
 * program headers; and the GNU build-id note. Each step stores offsets in the ReadyLauncher for
 * later steps. ElfFields reads fields from the image and bounds-checks ranges, and any mismatch
 * throws a PackError through Refuse.
 */
#include "pack/ready_launcher.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "contents/build_identity.h"
#include "contents/embedded_contents.h"
#include "pack/alignment.h"
#include "pack/elf_fields.h"
#include "pack/input_file.h"
#include "pack/pack_config.h"
#include "pack/pack_error.h"
#include "support/paths.h"

namespace {

// Every refusal message begins with this phrase.
constexpr char WHAT[] = "not a ready nestbox launcher";
// Far more than a launcher takes; a bound on what is read into memory.
constexpr std::uint64_t MAX_LAUNCHER_SIZE = 64 << 20;
constexpr std::size_t SHA1_SIZE = 20;

std::string OwnDirectory() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t const length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink does not terminate its result or report truncation, so a length that fills the buffer
  // is treated as a path that is too long.
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    int const savedErrno = length < 0 ? errno : ENAMETOOLONG;
    ThrowPackErrno("/proc/self/exe", "cannot find this program's own path", savedErrno);
  }
  return GetDir(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

bool IsRegularFile(std::string const& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string ReadWholeLauncher(std::string const& path) {
  InputFile const file = OpenExaminedInputFile(path);
  if (!S_ISREG(file.status.st_mode)) {
    ThrowPackError(path, std::string(WHAT) + ": not a regular file");
  }
  auto const size = static_cast<std::uint64_t>(file.status.st_size);
  if (size > MAX_LAUNCHER_SIZE) ThrowPackError(path, std::string(WHAT) + ": too large");
  // The image is sized from the examined status, and pread reads by offset, so the file position
  // plays no part.
  std::string image(size, '\0');
  std::size_t done = 0;
  while (done < image.size()) {
    ssize_t const got = ::pread(file.fd.get(), image.data() + done, image.size() - done,
                                static_cast<off_t>(done));
    if (got < 0) {
      int const savedErrno = errno;
      if (savedErrno == EINTR) continue;
      ThrowPackErrno(path, "cannot read", savedErrno);
    }
    // A zero read before the expected size means the file got shorter after it was examined.
    if (got == 0) ThrowPackError(path, "cannot read: the file shrank");
    done += static_cast<std::size_t>(got);
  }
  return image;
}

[[noreturn]] void Refuse(std::string const& path, std::string const& problem) {
  ThrowPackError(path, std::string(WHAT) + ": " + problem);
}

std::uint64_t SectionHeader(ElfFields const& elf, std::uint64_t index) {
  // An index equal to the count gives the end of the table, which FindContentsSegment uses.
  return elf.Get<Elf64_Off>(offsetof(Elf64_Ehdr, e_shoff)) + index * sizeof(Elf64_Shdr);
}

std::uint64_t ProgramHeader(ElfFields const& elf, std::uint64_t index) {
  return elf.Get<Elf64_Off>(offsetof(Elf64_Ehdr, e_phoff)) + index * sizeof(Elf64_Phdr);
}

void CheckFileHeader(ReadyLauncher& launcher, ElfFields const& elf) {
  std::string const& image = launcher.image;
  // The size check comes first, so every later header read lies within the image.
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    Refuse(launcher.path, "not an ELF file");
  }
  if (static_cast<unsigned char>(image[EI_CLASS]) != ELFCLASS64 ||
      static_cast<unsigned char>(image[EI_DATA]) != ELFDATA2LSB) {
    Refuse(launcher.path, "not a 64-bit little-endian ELF file");
  }
  if (elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_type)) != ET_DYN) {
    Refuse(launcher.path, "not a position-independent executable");
  }
  // Header offsets are computed with these struct sizes, so entries of any other size are refused.
  if (elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_phentsize)) != sizeof(Elf64_Phdr) ||
      elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_shentsize)) != sizeof(Elf64_Shdr) ||
      elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_shnum)) == 0) {
    Refuse(launcher.path, "unexpected ELF header sizes or no section headers");
  }
  launcher.machine = elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_machine));
}

// Finds the contents section and checks that nothing else the launcher
// loads lies behind it; measures what lies behind it unloaded.
void FindContentsSection(ReadyLauncher& launcher, ElfFields const& elf) {
  std::uint64_t const count = elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_shnum));
  std::uint64_t const namesIndex = elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_shstrndx));
  if (namesIndex >= count) Refuse(launcher.path, "no section name table");
  // The whole section table is bounds-checked once, before any header in it is read.
  elf.Check(SectionHeader(elf, 0), count * sizeof(Elf64_Shdr));
  std::uint64_t const namesHeader = SectionHeader(elf, namesIndex);
  std::uint64_t const namesOffset =
      elf.Get<Elf64_Off>(namesHeader + offsetof(Elf64_Shdr, sh_offset));
  std::uint64_t const namesSize = elf.Get<Elf64_Xword>(namesHeader + offsetof(Elf64_Shdr, sh_size));
  elf.Check(namesOffset, namesSize);
  std::string_view const names(launcher.image.data() + namesOffset, namesSize);

  bool found = false;
  // Index 0 is the null section, so the search starts at 1.
  for (std::uint64_t index = 1; index < count; ++index) {
    std::uint64_t const header = SectionHeader(elf, index);
    std::uint32_t const nameOffset = elf.Get<Elf64_Word>(header + offsetof(Elf64_Shdr, sh_name));
    // A name offset past the name table gives an empty name, which never matches.
    std::string_view name = nameOffset < names.size() ? names.substr(nameOffset) : "";
    name = name.substr(0, name.find('\0'));
    if (name != CONTENTS_SECTION) continue;
    if (found) Refuse(launcher.path, "more than one .nestbox section");
    found = true;
    std::uint64_t const flags = elf.Get<Elf64_Xword>(header + offsetof(Elf64_Shdr, sh_flags));
    // The section must hold file data, be loaded, and be neither writable nor executable.
    if (elf.Get<Elf64_Word>(header + offsetof(Elf64_Shdr, sh_type)) != SHT_PROGBITS ||
        (flags & SHF_ALLOC) == 0 || (flags & (SHF_WRITE | SHF_EXECINSTR)) != 0) {
      Refuse(launcher.path, ".nestbox is not a loaded read-only section");
    }
    launcher.contentsSectionHeader = header;
    launcher.contentsOffset = elf.Get<Elf64_Off>(header + offsetof(Elf64_Shdr, sh_offset));
    launcher.contentsSize = elf.Get<Elf64_Xword>(header + offsetof(Elf64_Shdr, sh_size));
  }
  if (!found) Refuse(launcher.path, "no .nestbox section");
  elf.Check(launcher.contentsOffset, launcher.contentsSize);
  if (launcher.contentsOffset % DATA_ALIGNMENT != 0) {
    Refuse(launcher.path, "the .nestbox section does not start on a 4 KiB boundary");
  }
  // An empty section is exactly the header size plus one byte, with only zero bytes from
  // contentsOffset up to tailOffset(); find_first_not_of gives npos when all are zero, which
  // passes.
  if (launcher.contentsSize != CONTENTS_HEADER_SIZE + 1 ||
      launcher.image.find_first_not_of('\0', launcher.contentsOffset) < launcher.tailOffset()) {
    Refuse(launcher.path, "the .nestbox section already holds contents");
  }

  // The tail alignment starts from the alignment of the section headers themselves.
  launcher.tailAlignment = alignof(Elf64_Shdr);
  for (std::uint64_t index = 1; index < count; ++index) {
    std::uint64_t const header = SectionHeader(elf, index);
    if (header == launcher.contentsSectionHeader) continue;
    std::uint64_t const offset = elf.Get<Elf64_Off>(header + offsetof(Elf64_Shdr, sh_offset));
    std::uint64_t const flags = elf.Get<Elf64_Xword>(header + offsetof(Elf64_Shdr, sh_flags));
    bool const occupiesFile =
        elf.Get<Elf64_Word>(header + offsetof(Elf64_Shdr, sh_type)) != SHT_NOBITS;
    // A SHT_NOBITS section takes no space in the file, so its size counts as 0.
    std::uint64_t const size =
        occupiesFile ? elf.Get<Elf64_Xword>(header + offsetof(Elf64_Shdr, sh_size)) : 0;
    // Unloaded sections behind the contents are allowed, and their largest alignment up to
    // DATA_ALIGNMENT is kept. Any other section whose file bytes reach past contentsOffset is
    // refused, whether it is loaded and lies behind or overlaps from in front.
    if (offset >= launcher.tailOffset() && (flags & SHF_ALLOC) == 0) {
      std::uint64_t const alignment =
          elf.Get<Elf64_Xword>(header + offsetof(Elf64_Shdr, sh_addralign));
      if (alignment > DATA_ALIGNMENT) {
        Refuse(launcher.path, "a section behind .nestbox asks for too much alignment");
      }
      launcher.tailAlignment = std::max(launcher.tailAlignment, alignment);
    } else if (offset + size > launcher.contentsOffset) {
      Refuse(launcher.path, "the .nestbox section is not the last loaded one");
    }
  }
  launcher.sectionTableOffset = elf.Get<Elf64_Off>(offsetof(Elf64_Ehdr, e_shoff));
  launcher.sectionCount = count;
  // The section header table must lie behind the contents too.
  if (launcher.sectionTableOffset < launcher.tailOffset()) {
    Refuse(launcher.path, "the section headers lie before the .nestbox section");
  }
}

// The contents must end the last loadable segment, which holds nothing else
// that is written to, and no other segment may reach them.
void FindContentsSegment(ReadyLauncher& launcher, ElfFields const& elf) {
  std::uint64_t const count = elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_phnum));
  elf.Check(ProgramHeader(elf, 0), count * sizeof(Elf64_Phdr));
  // ProgramHeader(elf, count) is the end of the program header table, which must end by the start
  // of the contents.
  if (ProgramHeader(elf, count) > launcher.contentsOffset) {
    Refuse(launcher.path, "the program headers lie behind the .nestbox section");
  }
  std::uint64_t lastAddress = 0;
  bool found = false;
  for (std::uint64_t index = 0; index < count; ++index) {
    std::uint64_t const header = ProgramHeader(elf, index);
    std::uint32_t const type = elf.Get<Elf64_Word>(header + offsetof(Elf64_Phdr, p_type));
    std::uint64_t const offset = elf.Get<Elf64_Off>(header + offsetof(Elf64_Phdr, p_offset));
    std::uint64_t const fileSize = elf.Get<Elf64_Xword>(header + offsetof(Elf64_Phdr, p_filesz));
    std::uint64_t const address = elf.Get<Elf64_Addr>(header + offsetof(Elf64_Phdr, p_vaddr));
    // The contents segment is the loadable one whose file range ends exactly at tailOffset() and
    // begins at or before the contents.
    if (type == PT_LOAD && offset + fileSize == launcher.tailOffset() &&
        offset <= launcher.contentsOffset) {
      // Equal memory and file sizes mean the segment has no zero-filled tail, and its flags must
      // be exactly read-only.
      if (elf.Get<Elf64_Xword>(header + offsetof(Elf64_Phdr, p_memsz)) != fileSize ||
          elf.Get<Elf64_Word>(header + offsetof(Elf64_Phdr, p_flags)) != PF_R) {
        Refuse(launcher.path, "the segment of .nestbox is not read-only file data alone");
      }
      launcher.contentsProgramHeader = header;
      lastAddress = address;
      found = true;
    } else if (fileSize != 0 && offset + fileSize > launcher.contentsOffset) {
      Refuse(launcher.path, "another segment reaches into the .nestbox section");
    }
  }
  if (!found) Refuse(launcher.path, "no loadable segment ends with the .nestbox section");
  for (std::uint64_t index = 0; index < count; ++index) {
    std::uint64_t const header = ProgramHeader(elf, index);
    if (header == launcher.contentsProgramHeader ||
        elf.Get<Elf64_Word>(header + offsetof(Elf64_Phdr, p_type)) != PT_LOAD) {
      continue;
    }
    // Every other loadable segment must have a lower virtual address, so the contents segment maps
    // highest.
    if (elf.Get<Elf64_Addr>(header + offsetof(Elf64_Phdr, p_vaddr)) >= lastAddress) {
      Refuse(launcher.path, "the segment of .nestbox is not the last loaded one");
    }
  }
}

void FindBuildIdNote(ReadyLauncher& launcher, ElfFields const& elf) {
  std::uint64_t const count = elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_phnum));
  for (std::uint64_t index = 0; index < count; ++index) {
    std::uint64_t const header = ProgramHeader(elf, index);
    if (elf.Get<Elf64_Word>(header + offsetof(Elf64_Phdr, p_type)) != PT_NOTE) continue;
    std::uint64_t const offset = elf.Get<Elf64_Off>(header + offsetof(Elf64_Phdr, p_offset));
    std::uint64_t const size = elf.Get<Elf64_Xword>(header + offsetof(Elf64_Phdr, p_filesz));
    elf.Check(offset, size);
    std::string_view const notes(launcher.image.data() + offset, size);
    // An empty id means this note segment has no GNU build-id, and the search moves on to the next
    // one.
    std::string_view const id =
        FindGnuBuildId(notes, elf.Get<Elf64_Xword>(header + offsetof(Elf64_Phdr, p_align)));
    if (id.empty()) continue;
    if (id.size() != SHA1_SIZE) Refuse(launcher.path, "its build-id note is not 20 bytes long");
    // The id is stored as an offset into the image.
    launcher.buildIdOffset = static_cast<std::uint64_t>(id.data() - launcher.image.data());
    launcher.buildIdSize = id.size();
    return;
  }
  Refuse(launcher.path, "no GNU build-id note");
}

}  // namespace

std::string ReadyLauncherPath() {
  std::string const ownDir = OwnDirectory();
  // The candidates are tried in order, and the first regular file found is used.
  std::string const candidates[] = {
      ownDir + "/../lib/nestbox/" + READY_LAUNCHER_NAME,
      ownDir + "/" + INSTALLED_LIBRARY_DIR_FROM_BINDIR + "/" + READY_LAUNCHER_NAME,
  };
  for (std::string const& candidate : candidates) {
    if (!IsRegularFile(candidate)) continue;
    // Without the "..": the path goes into depfiles.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(candidate.c_str(), nullptr),
                                                         &std::free);
    // If realpath fails, the unresolved candidate is used.
    return resolved ? std::string(resolved.get()) : candidate;
  }
  // The error names the first candidate.
  ThrowPackError(candidates[0], "launcher not found beside nestbox-pack");
}

ReadyLauncher ReadReadyLauncher(std::string const& path) {
  ReadyLauncher launcher;
  launcher.path = path;
  launcher.image = ReadWholeLauncher(path);
  ElfFields const elf(launcher.image, launcher.path, WHAT);
  CheckFileHeader(launcher, elf);
  FindContentsSection(launcher, elf);
  FindContentsSegment(launcher, elf);
  FindBuildIdNote(launcher, elf);
  // The build-id must lie wholly before the contents.
  if (launcher.buildIdOffset + launcher.buildIdSize > launcher.contentsOffset) {
    Refuse(path, "its build-id note lies behind the .nestbox section");
  }
  return launcher;
}
