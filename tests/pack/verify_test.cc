// `nestbox-pack --verify`: a deliverable as written verifies; one byte
// changed anywhere, or the file cut short or grown, fails with status 1 and
// one line that names the damaged record or part. A deliverable packed with
// --classic-stream carries no record table and stays as it always was; it
// is still checked against its build identity.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/crc32c.h"
#include "pack_test_support.h"
#include "support/little_endian.h"

namespace packtest {
namespace {

constexpr char CHECK_SECTION[] = ".nestbox.check";

struct Section {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A section of a 64-bit ELF image by name; size 0 when there is none.
Section FindSection(std::string const& image, std::string_view name) {
  auto const at = [&]<typename T>(std::uint64_t offset, T) {
    return LoadLittleEndian<T>(image.data() + offset);
  };
  std::uint64_t const table = at(offsetof(Elf64_Ehdr, e_shoff), Elf64_Off{});
  std::uint64_t const count = at(offsetof(Elf64_Ehdr, e_shnum), Elf64_Half{});
  std::uint64_t const names =
      at(table + at(offsetof(Elf64_Ehdr, e_shstrndx), Elf64_Half{}) * sizeof(Elf64_Shdr) +
             offsetof(Elf64_Shdr, sh_offset),
         Elf64_Off{});
  for (std::uint64_t index = 0; index < count; ++index) {
    std::uint64_t const header = table + index * sizeof(Elf64_Shdr);
    char const* const sectionName =
        image.data() + names + at(header + offsetof(Elf64_Shdr, sh_name), Elf64_Word{});
    if (sectionName != name) continue;
    return {at(header + offsetof(Elf64_Shdr, sh_offset), Elf64_Off{}),
            at(header + offsetof(Elf64_Shdr, sh_size), Elf64_Xword{})};
  }
  return {};
}

// The build-id as binutils reads it, in hexadecimal.
std::string BuildIdHex(std::string const& path) {
  RunResult const notes = RunProgram({"readelf", "-n", path});
  std::size_t const at = notes.out.find("Build ID: ");
  return at == std::string::npos ? "" : notes.out.substr(at + 10, 40);
}

std::string FromHex(std::string const& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// An entry script, a library-like file of 20,000 bytes in a subdirectory
// and a small file, packed with a record table and with --classic-stream.
struct Packed {
  std::string withTable;
  std::string classic;
};

Packed PackFixture(ScratchDir const& scratch) {
  MakeDir(scratch / "app");
  MakeDir(scratch / "app/lib");
  WriteFile(scratch / "app/run", "#!/bin/sh\necho run\n", 0755);
  std::string library;
  while (library.size() < 20000) library += "libfoo-bytes-" + std::to_string(library.size()) + ";";
  WriteFile(scratch / "app/lib/libfoo.so", library, 0644);
  WriteFile(scratch / "app/data", "some data", 0644);
  for (auto const& [name, extra] :
       {std::pair<char const*, char const*>{"good", nullptr},
        std::pair<char const*, char const*>{"classic", "--classic-stream"}}) {
    std::vector<std::string> arguments = {"--entry", "run", "--output", scratch / name};
    if (extra != nullptr) arguments.push_back(extra);
    arguments.push_back(scratch / "app");
    RunResult const pack = RunPack(arguments);
    EXPECT_EQ(pack.status, 0) << pack.err;
  }
  return {ReadFile(scratch / "good"), ReadFile(scratch / "classic")};
}

void Flip(std::string& image, std::size_t offset, unsigned char bits = 0x01) {
  ASSERT_LT(offset, image.size());
  image[offset] = static_cast<char>(static_cast<unsigned char>(image[offset]) ^ bits);
}

// Where the library's record begins: its name and kind, then its parent.
std::size_t LibraryRecord(std::string const& image) {
  std::size_t const at =
      image.find(std::string("\x09\x00\x00\x00libfoo.so\x00\x03\x00\x00\x00lib", 21));
  EXPECT_NE(at, std::string::npos);
  return at;
}

// A byte well inside the library's data.
std::size_t MiddleOfLibrary(std::string const& image) { return LibraryRecord(image) + 10000; }

struct Damage {
  char const* label;
  std::function<void(std::string& image, std::string const& buildId)> apply;
  char const* named;
};

std::vector<Damage> const TABLE_DAMAGES = {
    {"a byte of a file's data",
     [](std::string& image, std::string const&) { Flip(image, MiddleOfLibrary(image)); },
     "damaged: record 5 of 9, file 'lib/libfoo.so' (bytes "},
    {"a record's size field",
     [](std::string& image, std::string const&) {
       // The top byte of the size, after name, kind and parent.
       Flip(image, LibraryRecord(image) + 4 + 9 + 1 + 4 + 3 + 7, 0x40);
     },
     "damaged: record 5 of 9, 'lib/libfoo.so', which no longer parses"},
    {"a record's name",
     [](std::string& image, std::string const&) { Flip(image, LibraryRecord(image) + 4 + 8); },
     "damaged: record 5 of 9, file 'lib/libfoo.sn'"},
    {"the launcher's code",
     [](std::string& image, std::string const&) {
       Flip(image, FindSection(image, ".text").offset + 64);
     },
     "damaged: the launcher's ELF headers, code and data (bytes 0 to "},
    {"the stream's length field",
     [](std::string& image, std::string const&) {
       Flip(image, FindSection(image, ".nestbox").offset + 1);
     },
     "damaged: the contents stream's length field"},
    {"the entry name",
     [](std::string& image, std::string const&) {
       Section const contents = FindSection(image, ".nestbox");
       Flip(image, contents.offset + contents.size - 2);
     },
     "damaged: the entry name behind the contents stream"},
    {"a section header",
     [](std::string& image, std::string const&) {
       Flip(image, LoadLittleEndian<Elf64_Off>(image.data() + offsetof(Elf64_Ehdr, e_shoff)) +
                       sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_flags));
     },
     "damaged: the section headers and unloaded sections"},
    {"the record table",
     [](std::string& image, std::string const&) {
       Section const table = FindSection(image, CHECK_SECTION);
       Flip(image, table.offset + table.size / 2);
     },
     "damaged: its record table, section .nestbox.check"},
    {"the build-id note",
     [](std::string& image, std::string const& buildId) { Flip(image, image.find(buildId) + 19); },
     "damaged: its build-id note (bytes "},
    {"cut short by one byte", [](std::string& image, std::string const&) { image.pop_back(); },
     "damaged: cut short: the file ends after "},
    {"cut to its first half",
     [](std::string& image, std::string const&) { image.resize(image.size() / 2); },
     "damaged: cut short: the file ends after "},
    {"a byte appended", [](std::string& image, std::string const&) { image += '\0'; },
     "damaged: 1 byte appended after its end"},
};

TEST(Verify, AnIntactDeliverableVerifiesAndEveryDamageIsNamed) {
  ScratchDir const scratch;
  Packed const packed = PackFixture(scratch);
  RunOptions inScratch;
  inScratch.workingDirectory = scratch.path();
  std::string const id = BuildIdHex(scratch / "good");
  ASSERT_EQ(id.size(), 40u);
  RunResult const intact = RunPack({"--verify", "good"}, inScratch);
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.out, "good: intact (build-id " + id + ")\n");
  EXPECT_EQ(intact.err, "");
  // The table is in the file, behind everything else.
  Section const table = FindSection(packed.withTable, CHECK_SECTION);
  EXPECT_GT(table.size, 0u);
  EXPECT_EQ(table.offset + table.size, packed.withTable.size());

  for (Damage const& damage : TABLE_DAMAGES) {
    SCOPED_TRACE(damage.label);
    std::string image = packed.withTable;
    damage.apply(image, FromHex(id));
    ASSERT_NE(image, packed.withTable);
    WriteFile(scratch / "input", image, 0755);
    ExpectRefusal(RunPack({"--verify", "input"}, inScratch), 1, "input", damage.named);
  }
}

TEST(Verify, AClassicStreamDeliverableHasNoTableAndIsCheckedByItsIdentity) {
  ScratchDir const scratch;
  Packed const packed = PackFixture(scratch);
  RunOptions inScratch;
  inScratch.workingDirectory = scratch.path();
  // As kits before the table wrote it: the section headers end the file.
  EXPECT_EQ(FindSection(packed.classic, CHECK_SECTION).size, 0u);
  auto const header = [&]<typename T>(std::size_t offset, T) {
    return LoadLittleEndian<T>(packed.classic.data() + offset);
  };
  EXPECT_EQ(header(offsetof(Elf64_Ehdr, e_shoff), Elf64_Off{}) +
                header(offsetof(Elf64_Ehdr, e_shnum), Elf64_Half{}) * sizeof(Elf64_Shdr),
            packed.classic.size());
  RunResult const intact = RunPack({"--verify", "classic"}, inScratch);
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.out, "classic: intact (build-id " + BuildIdHex(scratch / "classic") + ")\n");

  struct Case {
    char const* label;
    std::function<void(std::string&)> apply;
    char const* named;
  };
  std::vector<Case> const cases = {
      {"a byte of a file's data", [](std::string& image) { Flip(image, MiddleOfLibrary(image)); },
       "damaged: its bytes do not give its build identity; it carries no record table "
       "(packed with --classic-stream or by an earlier nestbox-pack; or linked by hand from "
       "--emit-asm, whose build identity the linker computes otherwise), so the damaged record "
       "cannot be named"},
      {"a record's size field",
       [](std::string& image) { Flip(image, LibraryRecord(image) + 4 + 9 + 1 + 4 + 3 + 7, 0x40); },
       "damaged: record 4 of the contents stream, after directory 'lib', no longer parses "
       "(Invalid contents buffer, at byte "},
      {"cut short by one byte", [](std::string& image) { image.pop_back(); },
       "damaged: cut short: the file ends after "},
  };
  for (Case const& damage : cases) {
    SCOPED_TRACE(damage.label);
    std::string image = packed.classic;
    damage.apply(image);
    WriteFile(scratch / "input", image, 0755);
    ExpectRefusal(RunPack({"--verify", "input"}, inScratch), 1, "input", damage.named);
  }
}

TEST(Verify, RefusesWhatIsNoDeliverableAndABadCommandLine) {
  ScratchDir const scratch;
  PackFixture(scratch);
  RunOptions inScratch;
  inScratch.workingDirectory = scratch.path();
  WriteFile(scratch / "text", "#!/bin/sh\necho hello\n", 0755);
  WriteFile(scratch / "program", ReadFile(NESTBOX_PACK_EXE), 0755);
  struct Case {
    std::string name;
    char const* problem;
  };
  for (Case const& input : std::vector<Case>{
           {"text", "not a deliverable: not a 64-bit little-endian ELF file"},
           {"program", "not a deliverable: no .nestbox section"},
           {"app", "not a deliverable: not a regular file"},
           {"absent", "cannot open: No such file or directory"},
       }) {
    SCOPED_TRACE(input.name);
    ExpectRefusal(RunPack({"--verify", input.name}, inScratch), 1, input.name, input.problem);
  }
  for (std::vector<std::string> const& arguments : std::vector<std::vector<std::string>>{
           {"--verify"},
           {"--verify", "good", "more"},
           {"--verify", "good", "--list", "good"},
           {"--verify", "good", "--classic-stream"},
       }) {
    RunResult const refused = RunPack(arguments, inScratch);
    EXPECT_EQ(refused.status, 2) << arguments.size();
    EXPECT_NE(refused.err.find("(see nestbox-pack --help)"), std::string::npos) << refused.err;
  }
}

// The record table's checksum is CRC-32C as iSCSI and ext4 compute it, in
// one piece or several.
TEST(Verify, Crc32cIsTheCastagnoliChecksum) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  std::string const text = "The quick brown fox jumps over the lazy dog, and then some more.";
  EXPECT_EQ(Crc32c(text.substr(13), Crc32c(text.substr(0, 13))), Crc32c(text));
}

}  // namespace
}  // namespace packtest
