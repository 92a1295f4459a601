// --collect-libs and --add-lib on ELF files made to hurt the packer: a
// thousand needs naming one huge string, and library names that would not
// be plain file names in the working directory.

#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pack_test_support.h"

namespace packtest {
namespace {

template <typename T>
void Put(std::string& bytes, std::size_t at, T const& value) {
  if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value, '\0');
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A 64-bit shared object for this machine: one loadable segment over the
// whole file, a dynamic section with these entries (DT_STRTAB, DT_STRSZ and
// DT_NULL are added) and the string table `strings`.
std::string SharedObject(std::vector<Elf64_Dyn> dynamic, std::string const& strings) {
  constexpr std::size_t PHDRS = sizeof(Elf64_Ehdr);
  constexpr std::size_t DYNAMIC = PHDRS + 2 * sizeof(Elf64_Phdr);
  std::size_t const stringsAt = DYNAMIC + (dynamic.size() + 3) * sizeof(Elf64_Dyn);
  dynamic.push_back({DT_STRTAB, {stringsAt}});
  dynamic.push_back({DT_STRSZ, {strings.size()}});
  dynamic.push_back({DT_NULL, {0}});
  std::string bytes;
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = PHDRS;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 2;
  Put(bytes, 0, header);
  std::size_t const size = stringsAt + strings.size();
  Put(bytes, PHDRS, Elf64_Phdr{PT_LOAD, PF_R, 0, 0, 0, size, size, 4096});
  std::size_t const dynamicSize = dynamic.size() * sizeof(Elf64_Dyn);
  Put(bytes, PHDRS + sizeof(Elf64_Phdr),
      Elf64_Phdr{PT_DYNAMIC, PF_R, DYNAMIC, DYNAMIC, DYNAMIC, dynamicSize, dynamicSize, 8});
  for (std::size_t i = 0; i < dynamic.size(); ++i) Put(bytes, DYNAMIC + i * sizeof(Elf64_Dyn), dynamic[i]);
  return bytes + strings;
}

void MakeScriptApp(std::string const& app) {
  MakeDir(app);
  WriteFile(app + "/run", "#!/bin/sh\n", 0755);
}

// Once drove the packer to nearly a gigabyte: every need named the same
// 500 kB string. Needs are one per name, and a name longer than a file name
// can be is never copied: a carried file that asks for one is passed by, as
// the loader could not load it either, and an added library is refused.
TEST(PackCraftedElf, AThousandNeedsOfOneHugeNameStayCheap) {
  ScratchDir const scratch;
  MakeScriptApp(scratch / "app");
  std::vector<Elf64_Dyn> const needs(1000, Elf64_Dyn{DT_NEEDED, {1}});
  std::string const huge = SharedObject(needs, std::string(1, '\0') + std::string(500000, 'n') + '\0');
  WriteFile(scratch / "app/libhuge.so", huge, 0644);
  RunResult const print = RunPack({"--print-libs", "--entry", "run", scratch / "app"});
  EXPECT_EQ(print.status, 0) << print.err;
  EXPECT_EQ(print.out, "");
  RunResult const pack = RunPack({"--collect-libs", "--entry", "run", "--output",
                                  scratch / "out", scratch / "app"});
  EXPECT_EQ(pack.status, 0) << pack.err;

  WriteFile(scratch / "libadded.so", huge, 0644);
  ExpectRefusal(RunPack({"--print-libs", "--add-lib", scratch / "libadded.so", "--entry", "run",
                         scratch / "app"}),
                1, scratch / "libadded.so", "longer than a file name");

  // The same need a thousand times, of a name that fits: one line.
  std::string const strings = std::string(1, '\0') + "libnbnowhere.so.1" + '\0';
  WriteFile(scratch / "app/libhuge.so", SharedObject(needs, strings), 0644);
  RunResult const missing = RunPack({"--print-libs", "--entry", "run", scratch / "app"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(Lines(missing.out),
            std::vector<std::string>{"libnbnowhere.so.1: missing (needed by " + scratch /
                                     "app/libhuge.so)"});
}

TEST(PackCraftedElf, ALibraryWhoseNameIsNoPlainFileNameIsRefused) {
  for (std::string const soname : {"..", ".nestbox-build-id", "sub/libx.so"}) {
    SCOPED_TRACE(soname);
    ScratchDir const scratch;
    MakeScriptApp(scratch / "app");
    std::string const strings = std::string(1, '\0') + soname + '\0';
    WriteFile(scratch / "libodd.so", SharedObject({{DT_SONAME, {1}}}, strings), 0644);
    RunResult const result =
        RunPack({"--collect-libs", "--add-lib", scratch / "libodd.so", "--entry", "run",
                 "--output", scratch / "out", scratch / "app"});
    ExpectRefusal(result, 1, scratch / "libodd.so", "not a plain file name");
    EXPECT_EQ(ListDir(scratch.path()), (std::vector<std::string>{"app", "libodd.so"}));
  }
}

}  // namespace
}  // namespace packtest
