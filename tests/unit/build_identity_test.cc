/*
 * Tests the build-identity readers. FindGnuBuildId is run over note bytes built by Note, HexText
 * over known bytes, OwnBuildIdentity against what readelf reports for this test binary, and
 * FileBuildIdentity against probe executables and non-ELF files. The expected text comes from
 * readelf's output, read through popen and cut out of its Build ID line.
 */
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "contents/build_identity.h"
#include "contents/file_identity.h"
#include "support/unique_fd.h"

namespace {

// Runs the command through the shell and returns everything it wrote to stdout. The exit status is
// not checked. A popen failure returns an error text instead, which no expectation matches.
std::string RunAndRead(std::string const& command) {
  std::string output;
  FILE* const pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run " + command;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  ::pclose(pipe);
  return output;
}

// What binutils says the file's build-id is: "" when it has none.
std::string ReadelfBuildId(std::string const& path) {
  std::string const notes = RunAndRead("readelf -n '" + path + "' 2>&1");
  auto const at = notes.find("Build ID: ");
  if (at == std::string::npos) return "";
  // 10 is the length of "Build ID: ". When no newline follows, find returns npos and substr takes
  // the rest of the text.
  auto const begin = at + 10;
  return notes.substr(begin, notes.find('\n', begin) - begin);
}

// The four bytes of the value in host byte order, the order a note read on the same machine is
// expected in.
std::string Word(std::uint32_t value) {
  return std::string(reinterpret_cast<char const*>(&value), sizeof value);
}

std::string Padded(std::string bytes, std::size_t alignment) {
  while (bytes.size() % alignment != 0) bytes += '\0';
  return bytes;
}

// One note: header, name padded, descriptor padded, as a linker lays it out.
std::string Note(std::string const& name, std::uint32_t type,
                 std::string const& desc, std::size_t alignment = 4) {
  std::string const head = Word(static_cast<std::uint32_t>(name.size())) +
                           Word(static_cast<std::uint32_t>(desc.size())) + Word(type);
  // Only the name and the descriptor are padded, because the 12-byte header is already aligned.
  // For example, name GNU plus NUL (4 bytes) with a 5-byte descriptor gives 12 + 4 + 8 = 24 bytes
  // at alignment 4.
  return Padded(head + name, alignment) + Padded(desc, alignment);
}

std::string const GNU("GNU\0", 4);
std::string const ID = "\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32";

TEST(BuildIdentityTest, FindsTheGnuBuildIdNoteAmongOthers) {
  std::string const abiTag = Note(GNU, NT_GNU_ABI_TAG, std::string(16, '\x02'));
  std::string const buildId = Note(GNU, NT_GNU_BUILD_ID, ID);
  struct Case {
    char const* what;
    std::string notes;
    std::uint64_t alignment;
    std::string expected;
  };
  // Each malformed case expects an empty result: a cut header, a descriptor one byte short of its
  // end, and name or descriptor sizes so large that adding them to an offset would exceed 32 bits.
  // Bytes after a valid note are ignored.
  Case const cases[] = {
      {"alone", buildId, 4, ID},
      {"after an ABI tag", abiTag + buildId, 4, ID},
      {"descriptor of odd size", Note(GNU, NT_GNU_BUILD_ID, "abcde"), 4, "abcde"},
      {"p_align 0 reads as 4", abiTag + buildId, 0, ID},
      {"8-aligned notes", Note(GNU, 5, "twelve bytes", 8) + Note(GNU, NT_GNU_BUILD_ID, ID, 8),
       8, ID},
      {"another owner's type 3 passed over",
       Note(std::string("GNUX\0", 5), NT_GNU_BUILD_ID, "other") + buildId, 4, ID},
      {"name without its NUL", Note("GNU!", NT_GNU_BUILD_ID, ID), 4, ""},
      {"short name", Note(std::string("GN\0", 3), NT_GNU_BUILD_ID, ID), 4, ""},
      {"another type only", abiTag, 4, ""},
      {"empty descriptor", Note(GNU, NT_GNU_BUILD_ID, ""), 4, ""},
      {"no notes", "", 4, ""},
      {"descriptor past the end", buildId.substr(0, 12 + GNU.size() + ID.size() - 1), 4, ""},
      {"header cut short", buildId.substr(0, 11), 4, ""},
      {"name size near 2^32",
       Word(0xffffffffu) + Word(4) + Word(NT_GNU_BUILD_ID) + GNU + "abcd", 4, ""},
      {"descriptor size near 2^32",
       Word(4) + Word(0xfffffffcu) + Word(NT_GNU_BUILD_ID) + GNU + "abcd", 4, ""},
      {"stray bytes after the note", buildId + "xyz", 4, ID},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of its own, so that a read past the end can show in a sanitized build.
    std::string const notes = c.notes;
    EXPECT_EQ(std::string(FindGnuBuildId(notes, c.alignment)), c.expected);
  }
}

TEST(BuildIdentityTest, HexTextIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexText(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(HexText(""), "");
}

TEST(BuildIdentityTest, OwnIdentityIsTheBuildIdOfThisExecutable) {
  char self[PATH_MAX];
  // readlink writes no terminating NUL, so one byte is kept free for it. The length check also
  // catches a failed read.
  ssize_t const length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  std::string const expected = ReadelfBuildId(self);
  ASSERT_NE(expected, "") << "readelf finds no build-id in " << self;
  EXPECT_EQ(HexText(OwnBuildIdentity()), expected);
}

std::string IdentityReadFromFile(std::string const& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // EXPECT rather than ASSERT, because this helper returns a value. A failed open goes on with an
  // invalid descriptor, and the expectations that use the result show the failure.
  EXPECT_TRUE(file) << path;
  return HexText(FileBuildIdentity(file.get()));
}

// Real executables linked with different build-id options, each printing
// what it reads of itself; the same read from the file's own bytes, as the
// shared-block copy checks the file it copies from.
TEST(BuildIdentityTest, ReadsWhatEachLinkWrote) {
  struct Case {
    char const* what;
    std::string program;
    std::string expected;  // "readelf": what binutils reads from the file
  };
  Case const cases[] = {
      {"sha1, position independent", NESTBOX_IDENTITY_PROBE_SHA1, "readelf"},
      {"md5, fixed addresses", NESTBOX_IDENTITY_PROBE_MD5_NO_PIE, "readelf"},
      {"chosen bytes", NESTBOX_IDENTITY_PROBE_CHOSEN, "0123456789abcdeffedcba9876543210"},
      {"none",  NESTBOX_IDENTITY_PROBE_NONE,
       "error: Deliverable has no build identity: link it with -Wl,--build-id=sha1"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected = c.expected;
    // For hashed links the expected text is taken from readelf. For the fixed cases, readelf must
    // agree, and it must find nothing for the error case. The probe must print the expected text
    // and a newline, and reading the file must give the same hex, or an empty result when the file
    // has no identity.
    if (expected == "readelf") {
      expected = ReadelfBuildId(c.program);
      ASSERT_NE(expected, "");
    } else {
      EXPECT_EQ(ReadelfBuildId(c.program), expected.starts_with("error") ? "" : expected);
    }
    EXPECT_EQ(RunAndRead("'" + c.program + "'"), expected + "\n");
    EXPECT_EQ(IdentityReadFromFile(c.program), expected.starts_with("error") ? "" : expected);
  }
}

// What is no ELF file has no identity; the running executable's file has
// the one in memory.
TEST(BuildIdentityTest, ReadFromAFileThatIsNoExecutableItIsEmpty) {
  // Status text and an empty device do not parse as ELF. The last check reads the running binary
  // through its /proc link.
  EXPECT_EQ(IdentityReadFromFile("/proc/self/status"), "");
  EXPECT_EQ(IdentityReadFromFile("/dev/null"), "");
  EXPECT_EQ(IdentityReadFromFile("/proc/self/exe"), HexText(OwnBuildIdentity()));
}

}  // namespace
