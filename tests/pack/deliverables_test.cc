// The repository's own deliverables and the stand-in applications that they
// carry, as the build leaves them; and what any packed deliverable links.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack_test_support.h"

namespace packtest {
namespace {

// Each row ties a built deliverable to the folder of the application it carries; `name` is the
// entry file inside `appDir` and the one file there without `libraryPrefix`, so the tests below
// can tell entry from libraries.
struct Product {
  std::string name;
  std::string deliverable;
  std::string appDir;
  std::string libraryPrefix;
};

// Every test in this file loops over these two rows, so a product added here is checked by all of
// them at once.
std::vector<Product> Products() {
  return {{"Halyard", HALYARD_DELIVERABLE, HALYARD_APP_DIR, "libhalyard_"},
          {"Bowline", BOWLINE_DELIVERABLE, BOWLINE_APP_DIR, "libbowline_"}};
}

// The values of one kind of dynamic entry ("NEEDED", "RPATH", ...).
std::vector<std::string> DynamicEntries(std::string const& file, std::string const& tag) {
  // Parses readelf's dynamic section listing; a failed run adds a test failure but the parsing
  // goes on, and then usually yields nothing.
  RunResult const dynamic = RunProgram({"readelf", "-dW", file});
  EXPECT_EQ(dynamic.status, 0) << dynamic.err;
  std::vector<std::string> values;
  for (std::string const& line : Lines(dynamic.out)) {
    // Only lines naming the tag in parentheses count, so "NEEDED" does not also match "(RUNPATH)"
    // lines. For a line ending "(NEEDED) Shared library: [libc.so.6]", the text between the first
    // '[' and the last ']' gives "libc.so.6".
    if (line.find("(" + tag + ")") == std::string::npos) continue;
    std::size_t const open = line.find('[');
    std::size_t const close = line.rfind(']');
    if (open != std::string::npos && close > open) values.push_back(line.substr(open + 1, close - open - 1));
  }
  return values;
}

std::size_t SizeOf(std::string const& path) { return ReadFile(path).size(); }

TEST(PackDeliverables, CarryTheirApplicationAsDotThenFiveExecutableFiles) {
  for (Product const& product : Products()) {
    SCOPED_TRACE(product.name);
    std::vector<std::string> const files = ListDir(product.appDir);
    ASSERT_EQ(files.size(), 5u);
    ASSERT_TRUE(std::count(files.begin(), files.end(), product.name) == 1);
    std::vector<std::string> expected = {"d 0755 ."};
    for (std::string const& file : files) {
      if (file != product.name) {
        // rfind(prefix, 0) == 0 is a starts-with test: it only looks for the prefix at position 0.
        EXPECT_EQ(file.rfind(product.libraryPrefix, 0), 0u) << file;
      }
      // The expected listing follows ListDir's order, so the comparison below also checks that the
      // packer lists files in that same order.
      expected.push_back("f 0755 " + std::to_string(SizeOf(product.appDir + "/" + file)) + " " + file);
    }
    expected.push_back("entry " + product.name);

    RunResult const list = RunPack({"--list", product.deliverable});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Lines(list.out), expected);
  }
}

// Their six records are the classic stream's, byte for byte: a directory
// record "." with mode 0755 first, then file records alone, and no times, so
// the deliverables stay the same whenever the build touches the files.
TEST(PackDeliverables, KeepTheClassicStream) {
  for (Product const& product : Products()) {
    SCOPED_TRACE(product.name);
    // With --long a time column appears; "-" there is how the listing shows that no time is
    // stored.
    RunResult const list = RunPack({"--list", "--long", product.deliverable});
    ASSERT_EQ(list.status, 0) << list.err;
    std::vector<std::string> const lines = Lines(list.out);
    // Seven lines: the "." record, five file records and the closing "entry" line, which the loop
    // leaves unchecked.
    ASSERT_EQ(lines.size(), 7u) << list.out;
    EXPECT_EQ(lines[0], "d 0755 - .");
    for (std::size_t i = 1; i < 6; ++i) {
      EXPECT_EQ(lines[i].rfind("f 0755 ", 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(" - "), std::string::npos) << lines[i];
    }
    std::string const bytes = ReadFile(product.deliverable);
    // The ten bytes are the "." record described above, sought anywhere in the file because the
    // test does not fix the stream's offset.
    EXPECT_NE(bytes.find(std::string("\x01\x00\x00\x00.\x01\xed\x01\x00\x00", 10)), std::string::npos);
  }
}

TEST(PackDeliverables, NeedOnlyTheCLibrary) {
#ifdef NESTBOX_SANITIZED
  GTEST_SKIP() << "a sanitized build links the sanitizer runtimes into every deliverable";
#endif
  ScratchDir const scratch;
  MakeDir(scratch / "app");
  WriteFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  // A freshly packed one-script application is checked alongside the two built deliverables.
  RunResult const pack = RunPack({"--entry", "run", "--output", scratch / "packed", scratch / "app"});
  ASSERT_EQ(pack.status, 0) << pack.err;

  for (std::string const& file : {std::string(HALYARD_DELIVERABLE), std::string(BOWLINE_DELIVERABLE),
                                  scratch / "packed"}) {
    SCOPED_TRACE(file);
    // Exactly one NEEDED entry: any extra library, even a standard one, fails this.
    EXPECT_EQ(DynamicEntries(file, "NEEDED"), std::vector<std::string>{"libc.so.6"});
  }
}

// True when one single line holds every part; parts spread over different lines do not count, and
// an empty text never matches.
bool HasLineWith(std::string const& text, std::vector<std::string> const& parts) {
  for (std::string const& line : Lines(text)) {
    bool all = true;
    for (std::string const& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Full RELRO, stack canaries and, where this build optimises, the checked
// variants of the C library's functions: in the tool and in every
// deliverable, whose only dynamic dependency stays libc.so.6 (see above).
TEST(PackDeliverables, AndTheToolAreHardened) {
  ScratchDir const scratch;
  MakeDir(scratch / "app");
  WriteFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  RunResult const pack = RunPack({"--entry", "run", "--output", scratch / "packed", scratch / "app"});
  ASSERT_EQ(pack.status, 0) << pack.err;

  for (std::string const& file : {std::string(HALYARD_DELIVERABLE), std::string(BOWLINE_DELIVERABLE),
                                  scratch / "packed", std::string(NESTBOX_PACK_EXE)}) {
    SCOPED_TRACE(file);
    RunResult const segments = RunProgram({"readelf", "--program-headers", "--wide", file});
    ASSERT_EQ(segments.status, 0) << segments.err;
    EXPECT_TRUE(HasLineWith(segments.out, {"GNU_RELRO"})) << segments.out;
    RunResult const dynamic = RunProgram({"readelf", "--dynamic", "--wide", file});
    // Full RELRO needs both the GNU_RELRO segment and immediate binding, which readelf may print
    // as BIND_NOW in FLAGS or as NOW in FLAGS_1. The leading blank in " NOW" keeps a longer word
    // that merely ends in NOW from matching.
    EXPECT_TRUE(HasLineWith(dynamic.out, {"(FLAGS)", "BIND_NOW"}) ||
                HasLineWith(dynamic.out, {"(FLAGS_1)", " NOW"}))
        << dynamic.out;
    RunResult const symbols = RunProgram({"readelf", "--dyn-syms", "--wide", file});
    EXPECT_TRUE(HasLineWith(symbols.out, {" __stack_chk_fail"})) << symbols.out;
#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE >= 2
    // Guarded by this test's own build flags: any dynamic symbol with "_chk@" other than the
    // canary's failure handler counts as a checked C library call.
    bool checkedVariant = false;
    for (std::string const& line : Lines(symbols.out)) {
      checkedVariant = checkedVariant || (line.find("_chk@") != std::string::npos &&
                                          line.find("__stack_chk_fail") == std::string::npos);
    }
    EXPECT_TRUE(checkedVariant) << symbols.out;
#endif
  }
}

TEST(PackStandIns, FindTheirLibrariesOnlyThroughTheLibraryPath) {
  for (Product const& product : Products()) {
    SCOPED_TRACE(product.name);
    std::string const entry = product.appDir + "/" + product.name;
    EXPECT_EQ(DynamicEntries(entry, "RPATH"), std::vector<std::string>{});
    EXPECT_EQ(DynamicEntries(entry, "RUNPATH"), std::vector<std::string>{});
    std::vector<std::string> needed = DynamicEntries(entry, "NEEDED");
    std::vector<std::string> libraries;
    for (std::string const& file : ListDir(product.appDir)) {
      if (file != product.name) libraries.push_back(file);
      EXPECT_EQ(DynamicEntries(product.appDir + "/" + file, "RUNPATH"), std::vector<std::string>{});
    }
    std::sort(needed.begin(), needed.end());
    for (std::string const& library : libraries) {
      EXPECT_TRUE(std::binary_search(needed.begin(), needed.end(), library)) << library;
    }

    // Without a library path the dynamic loader cannot resolve the NEEDED libraries and the run
    // ends with status 127.
    RunResult const alone = RunProgram({entry});
    EXPECT_EQ(alone.status, 127) << "started without LD_LIBRARY_PATH: " << alone.out;

    RunOptions withPath;
    // A missing directory comes first, so the loader must search past it to the application
    // folder.
    withPath.environment = {"LD_LIBRARY_PATH=/nonexistent:" + product.appDir,
                            "NESTBOX_PATH=/somewhere/" + product.name};
    RunResult const run = RunProgram({entry, "-x", "", "a b", "back\\slash"}, withPath);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> const lines = Lines(run.out);
    // Ten fixed report lines plus one per library: with four libraries, 10 + 4 = 14.
    ASSERT_EQ(lines.size(), 14u) << run.out;
    EXPECT_EQ(lines[0].rfind(product.name + ": ", 0), 0u);
    EXPECT_EQ(lines[1], "argc=5");
    EXPECT_EQ(lines[2], "argv[0]=" + entry);
    EXPECT_EQ(lines[3], "argv[1]=-x");
    EXPECT_EQ(lines[4], "argv[2]=");
    EXPECT_EQ(lines[5], "argv[3]=a b");
    EXPECT_EQ(lines[6], "argv[4]=back\\x5cslash");
    EXPECT_EQ(lines[7], "NESTBOX_PATH=/somewhere/" + product.name);
    EXPECT_EQ(lines[8], "NESTBOX_UNPACKED_PATH unset");
    EXPECT_EQ(lines[9], "LD_LIBRARY_PATH=/nonexistent:" + product.appDir);
    for (std::size_t i = 0; i < libraries.size(); ++i) {
      EXPECT_NE(std::find_if(lines.begin() + 10, lines.end(),
                             [&](std::string const& line) {
                               return line.rfind(libraries[i] + ": ", 0) == 0;
                             }),
                lines.end())
          << libraries[i];
    }
  }
}

}  // namespace
}  // namespace packtest
