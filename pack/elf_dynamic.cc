#include "pack/elf_dynamic.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pack/pack_error.h"
#include "pack/input_file.h"
#include "support/unique_fd.h"

// The headers are copied into <elf.h> structures as they lie in the file,
// which gives their values only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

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

  template <class T>
  T ReadStruct(std::uint64_t offset) const {
    std::string const bytes = Read(offset, sizeof(T));
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }

  std::string const& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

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
    if (address >= load.vaddr && address - load.vaddr < load.fileSize) {
      return load.offset + (address - load.vaddr);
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

template <class Ehdr, class Phdr, class Dyn>
ElfDynamicInfo ReadClass(ElfFile const& file, ElfDynamicInfo info) {
  auto const header = file.ReadStruct<Ehdr>(0);
  info.type = header.e_type;
  info.machine = header.e_machine;
  if (header.e_phnum != 0 && header.e_phentsize != sizeof(Phdr)) {
    ThrowPackError(file.path(), MALFORMED);
  }
  std::vector<Load> loads;
  std::uint64_t dynamicOffset = 0;
  std::uint64_t dynamicSize = 0;
  bool dynamic = false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    auto const program = file.ReadStruct<Phdr>(header.e_phoff + std::uint64_t{i} * sizeof(Phdr));
    if (program.p_type == PT_INTERP) info.hasInterpreter = true;
    if (program.p_type == PT_LOAD) loads.push_back({program.p_vaddr, program.p_offset, program.p_filesz});
    if (program.p_type == PT_DYNAMIC) {
      dynamic = true;
      dynamicOffset = program.p_offset;
      dynamicSize = program.p_filesz;
    }
  }
  if (!dynamic) return info;

  std::string const table = file.Read(dynamicOffset, dynamicSize);
  std::uint64_t stringsAddress = 0;
  std::uint64_t stringsSize = 0;
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> soname, rpath, runpath;
  for (std::size_t at = 0; at + sizeof(Dyn) <= table.size(); at += sizeof(Dyn)) {
    Dyn entry;
    std::memcpy(&entry, table.data() + at, sizeof(Dyn));
    if (entry.d_tag == DT_NULL) break;
    std::uint64_t const value = entry.d_un.d_val;
    switch (entry.d_tag) {
      case DT_STRTAB: stringsAddress = value; break;
      case DT_STRSZ: stringsSize = value; break;
      case DT_NEEDED: needed.push_back(value); break;
      case DT_SONAME: soname = value; break;
      case DT_RPATH: rpath = value; break;
      case DT_RUNPATH: runpath = value; break;
      case DT_FLAGS_1: info.pie = (value & DF_1_PIE) != 0; break;
      default: break;
    }
  }
  if (needed.empty() && !soname && !rpath && !runpath) return info;
  std::string const strings =
      file.Read(FileOffsetOf(loads, stringsAddress, file.path()), stringsSize);
  for (std::uint64_t index : needed) info.needed.push_back(StringAt(strings, index, file.path()));
  if (soname) info.soname = StringAt(strings, *soname, file.path());
  if (rpath) info.rpath = StringAt(strings, *rpath, file.path());
  if (runpath) info.runpath = StringAt(strings, *runpath, file.path());
  return info;
}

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
