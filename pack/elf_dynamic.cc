#include "pack/elf_dynamic.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "pack/pack_error.h"
#include "pack/input_file.h"
#include "support/little_endian.h"
#include "support/unique_fd.h"

namespace {

constexpr char MALFORMED[] = "truncated or malformed ELF file";

class ElfFile {
 public:
  explicit ElfFile(std::string const& path) : path_(path) {
    InputFile file = OpenExaminedInputFile(path);
    fd_ = std::move(file.fd);
    size_ = static_cast<std::uint64_t>(file.status.st_size);
  }

  std::uint64_t size() const { return size_; }

  // Exactly `count` bytes at `offset`, or a PackError: a header that points
  // past the end of the file is a malformed file, not a short read.
  std::string Read(std::uint64_t offset, std::uint64_t count) const {
    if (offset > size_ || count > size_ - offset) ThrowPackError(path_, MALFORMED);
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      ssize_t const got = ::pread(fd_.get(), bytes.data() + done, count - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0) {
        int const savedErrno = errno;
        if (savedErrno == EINTR) continue;
        ThrowPackErrno(path_, "cannot read", savedErrno);
      }
      if (got == 0) ThrowPackError(path_, MALFORMED);
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }

  std::string const& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// A field of an <elf.h> record whose bytes, read whole, are `record`.
template <typename Field>
Field LoadField(std::string const& record, std::size_t offset) {
  return static_cast<Field>(LoadLittleEndian<std::make_unsigned_t<Field>>(record.data() + offset));
}

// The field's declaration in the record type gives both its size and its
// place, so that either class reads through the same code; offsetof needs
// the field's name, which no function can take.
#define ELF_FIELD(record, Record, field) \
  LoadField<decltype(Record::field)>(record, offsetof(Record, field))

struct Load {
  std::uint64_t vaddr;
  std::uint64_t offset;
  std::uint64_t fileSize;
};

// DT_STRTAB holds an address in memory; the loadable segment that covers it
// tells where that lies in the file.
std::uint64_t FileOffsetOf(std::vector<Load> const& loads, std::uint64_t address,
                           std::string const& path) {
  for (Load const& load : loads) {
    std::uint64_t offset = 0;
    if (address >= load.vaddr && address - load.vaddr < load.fileSize &&
        !__builtin_add_overflow(load.offset, address - load.vaddr, &offset)) {
      return offset;
    }
  }
  ThrowPackError(path, MALFORMED);
}

std::string StringAt(std::string const& table, std::uint64_t index, std::string const& path) {
  if (index >= table.size()) ThrowPackError(path, MALFORMED);
  std::size_t const end = table.find('\0', index);
  if (end == std::string::npos) ThrowPackError(path, MALFORMED);
  return table.substr(index, end - index);
}

// A library's name becomes a file name in the working directory: one longer
// than a file name can be is refused before it is copied anywhere.
std::string LibraryNameAt(std::string const& table, std::uint64_t index, std::string const& path) {
  if (index < table.size() && table.find('\0', index) - index > NAME_MAX) {
    ThrowPackError(path, "names a library longer than a file name can be");
  }
  return StringAt(table, index, path);
}

// What the program headers tell: the loadable segments, the dynamic one if
// any (only its place in the file counts), and whether an interpreter is
// asked for.
struct Segments {
  std::vector<Load> loads;
  std::optional<Load> dynamic;
  bool interpreter = false;
};

template <class Ehdr, class Phdr>
Segments ReadSegments(ElfFile const& file, std::string const& header) {
  auto const count = ELF_FIELD(header, Ehdr, e_phnum);
  std::uint64_t const tableOffset = ELF_FIELD(header, Ehdr, e_phoff);
  if (count != 0 && ELF_FIELD(header, Ehdr, e_phentsize) != sizeof(Phdr)) {
    ThrowPackError(file.path(), MALFORMED);
  }
  Segments segments;
  for (unsigned i = 0; i < count; ++i) {
    std::uint64_t at = 0;
    if (__builtin_add_overflow(tableOffset, std::uint64_t{i} * sizeof(Phdr), &at)) {
      ThrowPackError(file.path(), MALFORMED);
    }
    std::string const program = file.Read(at, sizeof(Phdr));
    Load const segment{ELF_FIELD(program, Phdr, p_vaddr), ELF_FIELD(program, Phdr, p_offset),
                       ELF_FIELD(program, Phdr, p_filesz)};
    auto const type = ELF_FIELD(program, Phdr, p_type);
    if (type == PT_INTERP) segments.interpreter = true;
    if (type == PT_LOAD) segments.loads.push_back(segment);
    if (type == PT_DYNAMIC) segments.dynamic = segment;
  }
  return segments;
}

template <class Ehdr, class Phdr, class Dyn>
ElfDynamicInfo ReadClass(ElfFile const& file, ElfDynamicInfo info) {
  std::string const header = file.Read(0, sizeof(Ehdr));
  info.type = ELF_FIELD(header, Ehdr, e_type);
  info.machine = ELF_FIELD(header, Ehdr, e_machine);
  Segments const segments = ReadSegments<Ehdr, Phdr>(file, header);
  info.hasInterpreter = segments.interpreter;
  if (!segments.dynamic) return info;

  std::string const table = file.Read(segments.dynamic->offset, segments.dynamic->fileSize);
  std::uint64_t stringsAddress = 0;
  std::uint64_t stringsSize = 0;
  std::vector<std::uint64_t> needed;
  std::unordered_set<std::uint64_t> neededIndexes;
  std::optional<std::uint64_t> soname, rpath, runpath;
  for (std::size_t at = 0; at + sizeof(Dyn) <= table.size(); at += sizeof(Dyn)) {
    std::string const entry = table.substr(at, sizeof(Dyn));
    auto const tag = ELF_FIELD(entry, Dyn, d_tag);
    if (tag == DT_NULL) break;
    std::uint64_t const value = ELF_FIELD(entry, Dyn, d_un.d_val);
    switch (tag) {
      case DT_STRTAB: stringsAddress = value; break;
      case DT_STRSZ: stringsSize = value; break;
      case DT_NEEDED:
        // A name needed twice is one need.
        if (neededIndexes.insert(value).second) needed.push_back(value);
        break;
      case DT_SONAME: soname = value; break;
      case DT_RPATH: rpath = value; break;
      case DT_RUNPATH: runpath = value; break;
      case DT_FLAGS_1: info.pie = (value & DF_1_PIE) != 0; break;
      default: break;
    }
  }
  if (needed.empty() && !soname && !rpath && !runpath) return info;
  std::string const strings =
      file.Read(FileOffsetOf(segments.loads, stringsAddress, file.path()), stringsSize);
  std::unordered_set<std::string> neededNames;
  for (std::uint64_t index : needed) {
    std::string name = LibraryNameAt(strings, index, file.path());
    if (neededNames.insert(name).second) info.needed.push_back(std::move(name));
  }
  if (soname) info.soname = LibraryNameAt(strings, *soname, file.path());
  if (rpath) info.rpath = StringAt(strings, *rpath, file.path());
  if (runpath) info.runpath = StringAt(strings, *runpath, file.path());
  return info;
}

#undef ELF_FIELD

}  // namespace

std::optional<ElfDynamicInfo> ReadElfDynamic(std::string const& path) {
  ElfFile const file(path);
  if (file.size() < SELFMAG || file.Read(0, SELFMAG) != std::string(ELFMAG, SELFMAG)) {
    return std::nullopt;
  }
  std::string const ident = file.Read(0, EI_NIDENT);
  ElfDynamicInfo info;
  info.elfClass = static_cast<unsigned char>(ident[EI_CLASS]);
  // A big-endian file keeps machine 0: it matches no target of this build.
  if (ident[EI_DATA] != ELFDATA2LSB) return info;
  if (info.elfClass == ELFCLASS64) return ReadClass<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(file, info);
  if (info.elfClass == ELFCLASS32) return ReadClass<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(file, info);
  ThrowPackError(path, MALFORMED);
}

unsigned char TargetElfClass() { return sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32; }

std::uint16_t TargetElfMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__i386__)
  return EM_386;
#else
#error "unknown target machine"
#endif
}
