// An entry whose ELF headers point outside the file, or whose dynamic
// section does, is refused as malformed rather than read past its end; a
// real program with its headers intact packs.

#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pack_test_support.h"
#include "sandbox/files.h"

namespace packtest {
namespace {

// Reads a T by memcpy, with no bounds check, so callers must pass offsets inside `bytes`. Unlike a
// growing writer, `Put` below never resizes and overwrites in place only.
template <class T>
T At(std::string const& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

template <class T>
void Put(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The offset of the first program header of this type in a 64-bit program.
std::size_t ProgramHeaderOf(std::string const& program, std::uint32_t type) {
  // Walks e_phnum headers from e_phoff. When none matches it adds a failure and returns 0, which
  // would point at the ELF header itself.
  auto const header = At<Elf64_Ehdr>(program, 0);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    std::size_t const offset = header.e_phoff + i * sizeof(Elf64_Phdr);
    if (At<Elf64_Phdr>(program, offset).p_type == type) return offset;
  }
  ADD_FAILURE() << "no program header of type " << type;
  return 0;
}

TEST(PackEntryElf, RefusesHeadersThatPointOutsideTheFile) {
  // A real installed program serves as the valid base, and each case spoils its own copy.
  std::string const program = ReadFile("/bin/true");
  struct Case {
    char const* label;
    std::function<void(std::string&)> spoil;
  };
  std::vector<Case> const cases = {
      {"program headers beyond the end",
       [](std::string& p) { Put<Elf64_Off>(p, offsetof(Elf64_Ehdr, e_phoff), p.size()); }},
      {"program header size not the class's",
       [](std::string& p) { Put<Elf64_Half>(p, offsetof(Elf64_Ehdr, e_phentsize), 12); }},
      {"dynamic section beyond the end",
       [](std::string& p) {
         // The dynamic section then starts 8 bytes before the end of the file but claims 4096
         // bytes.
         Put<Elf64_Off>(p, ProgramHeaderOf(p, PT_DYNAMIC) + offsetof(Elf64_Phdr, p_offset),
                        p.size() - 8);
         Put<Elf64_Xword>(p, ProgramHeaderOf(p, PT_DYNAMIC) + offsetof(Elf64_Phdr, p_filesz),
                          4096);
       }},
      {"string table in no loaded segment",
       [](std::string& p) {
         std::size_t const dynamic =
             At<Elf64_Phdr>(p, ProgramHeaderOf(p, PT_DYNAMIC)).p_offset;
         // Walks the dynamic entries up to DT_NULL and moves DT_STRTAB to an address meant to be
         // covered by no loaded segment, leaving the file's size and headers intact.
         for (std::size_t at = dynamic;; at += sizeof(Elf64_Dyn)) {
           auto entry = At<Elf64_Dyn>(p, at);
           if (entry.d_tag == DT_NULL) break;
           if (entry.d_tag == DT_STRTAB) {
             entry.d_un.d_ptr = 0x7fff0000;
             Put(p, at, entry);
           }
         }
       }},
      {"unknown class", [](std::string& p) { p[EI_CLASS] = 7; }},
  };
  ScratchDir const scratch;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    std::string spoiled = program;
    c.spoil(spoiled);
    // The app folder is rebuilt each round and removed after it, so each case packs only its own
    // spoiled entry.
    MakeDir(scratch / "app");
    WriteFile(scratch / "app/run", spoiled, 0755);
    RunResult const result = RunPack({"--print-libs", "--entry", "run", scratch / "app"});
    EXPECT_EQ(result.status, 1);
    ExpectOneLineNaming(result.err, scratch / "app/run", "truncated or malformed ELF file");
    ASSERT_TRUE(nestbox::sandbox::RemoveTree(scratch / "app"));
  }
  MakeDir(scratch / "app");
  WriteFile(scratch / "app/run", program, 0755);
  RunResult const intact = RunPack({"--print-libs", "--entry", "run", scratch / "app"});
  EXPECT_EQ(intact.status, 0) << intact.err;
  // The intact program shows the packer still reads its needs, reporting the C library as excluded
  // rather than carried.
  EXPECT_NE(intact.out.find("libc.so.6: excluded"), std::string::npos) << intact.out;
}

}  // namespace
}  // namespace packtest
