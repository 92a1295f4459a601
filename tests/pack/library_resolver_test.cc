// The resolver over a table of the test suite's own ELF files, isolated from
// the machine's libraries: no loader cache and no default directories, so
// every library found is found through the paths that the files name.

#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pack/library_resolver.h"
#include "pack_test_support.h"

namespace packtest {
namespace {

// "SONAME STATUS DETAIL" per library, in the resolver's order.
std::vector<std::string> Described(std::vector<NeededLibrary> const& libraries,
                                   std::string const& proj) {
  // Builds one line per library and appends the detail its status carries: nothing beyond the word
  // for IN_APP and EXCLUDED, the found path for COLLECTED, and the needing file for MISSING.
  std::vector<std::string> lines;
  for (NeededLibrary const& library : libraries) {
    std::string line = library.soname;
    switch (library.status) {
      case NeededLibrary::Status::IN_APP: line += " in-app"; break;
      case NeededLibrary::Status::COLLECTED: line += " from " + library.path; break;
      case NeededLibrary::Status::EXCLUDED: line += " excluded"; break;
      case NeededLibrary::Status::MISSING: line += " missing for " + library.neededBy; break;
    }
    // Only the first occurrence of the project path is shortened, which is enough because each
    // line holds at most one path; for example "libnbone.so.1 from
    // /s/proj/bin/../lib/libnbone.so.1" becomes "libnbone.so.1 from
    // PROJ/bin/../lib/libnbone.so.1".
    std::size_t const at = line.find(proj);
    if (at != std::string::npos) line.replace(at, proj.size(), "PROJ");
    lines.push_back(line);
  }
  return lines;
}

// One resolver request and its table. The first carried file is also taken as the entry, topLevel
// names count as present at the top of the application directory, and expected lists the lines of
// Described in order; an empty list means nothing is resolved.
struct Case {
  char const* label;
  std::vector<std::string> carried;  // relative to the project copy
  std::vector<std::string> addLibs;
  std::vector<std::string> excludeGlobs;
  std::vector<std::string> topLevel;
  std::vector<std::string> expected;
  // The loader's own verdict on the program, when it can run here: does it
  // start? Checks that the table agrees with ld.so.
  char const* program = nullptr;
};

TEST(LibraryResolver, ResolvesAsTheLoaderDoes) {
  ScratchDir const scratch;
  std::string const proj = scratch / "proj";
  // Each run works on its own copy of the built fixture, with a 32-bit libnbone in lib32 beside
  // it; the first case expects that copy to be passed over for the one in lib.
  ASSERT_EQ(RunProgram({"cp", "-a", NESTBOX_LIBRARY_FIXTURE, proj}).status, 0);
  MakeDir(proj + "/lib32");
  WriteFile(proj + "/lib32/libnbone.so.1", ThirtyTwoBitLibrary(), 0755);

  std::vector<Case> const cases = {
      {.label = "RUNPATH with $ORIGIN, a 32-bit copy first, a library's own need",
       .carried = {"bin/nbapp"},
       .expected = {"libc.so.6 excluded", "libnbone.so.1 from PROJ/bin/../lib/libnbone.so.1",
                    "libnbtwo.so.1 from PROJ/bin/../lib/libnbtwo.so.1"}},
      {.label = "the program's DT_RPATH serves its library's needs too",
       .carried = {"rpath/nbrpath"},
       .expected = {"libc.so.6 excluded", "libnbfive.so.1 from PROJ/rpath/../deep/libnbfive.so.1",
                    "libnbfour.so.1 from PROJ/rpath/../deep/libnbfour.so.1"},
       .program = "rpath/nbrpath"},
      {.label = "the program's DT_RUNPATH does not",
       .carried = {"runpath/nbrunpath"},
       .expected = {"libc.so.6 excluded",
                    "libnbfive.so.1 missing for PROJ/runpath/../deep/libnbfour.so.1",
                    "libnbfour.so.1 from PROJ/runpath/../deep/libnbfour.so.1"},
       .program = "runpath/nbrunpath"},
      {.label = "an added plug-in and what it needs",
       .carried = {"bin/nbapp"},
       .addLibs = {"plugins/libnbplugin.so.1"},
       .expected = {"libc.so.6 excluded", "libnbone.so.1 from PROJ/bin/../lib/libnbone.so.1",
                    "libnbplugin.so.1 from PROJ/plugins/libnbplugin.so.1",
                    "libnbthree.so.1 from PROJ/plugins/libnbthree.so.1",
                    "libnbtwo.so.1 from PROJ/bin/../lib/libnbtwo.so.1"}},
      {.label = "an excluded library is not followed",
       .carried = {"bin/nbapp"},
       .excludeGlobs = {"libnbo?e.so.*"},
       .expected = {"libc.so.6 excluded", "libnbone.so.1 excluded"}},
      {.label = "a near miss of the exclusion glob",
       .carried = {"bin/nbapp"},
       .excludeGlobs = {"libnbone.so"},
       .expected = {"libc.so.6 excluded", "libnbone.so.1 from PROJ/bin/../lib/libnbone.so.1",
                    "libnbtwo.so.1 from PROJ/bin/../lib/libnbtwo.so.1"}},
      {.label = "a top-level file satisfies its soname",
       .carried = {"bin/nbapp"},
       .topLevel = {"libnbone.so.1"},
       .expected = {"libc.so.6 excluded", "libnbone.so.1 in-app"}},
      {.label = "missing",
       .carried = {"other/needs_absent"},
       .expected = {"libc.so.6 excluded", "libnbabsent.so.1 missing for other/needs_absent"}},
      {.label = "files that are not ELF of the target are passed over",
       .carried = {"bin/notes.log", "lib32/libnbone.so.1"},
       .expected = {}},
  };
  // The cache is present but empty rather than absent. The other resolver test shows that without
  // a cache the configured and default directories are searched, and here only the paths that the
  // files name should be searched.
  LibrarySearchSystem system;
  system.cache.emplace();  // empty: nothing from this machine
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    LibraryRequest request;
    // Each carried entry pairs the name shown in the table with its source path, so a MISSING line
    // names its user by that name, as in "missing for other/needs_absent".
    for (std::string const& carried : c.carried) {
      // Shown by its path for a program, so that the table reads as ld.so's.
      request.carried.push_back({carried, proj + "/" + carried});
    }
    // The entry is the first carried file, so every case must carry at least one; in the last case
    // it is notes.log, which is not ELF.
    request.entrySourcePath = proj + "/" + c.carried.front();
    for (std::string const& added : c.addLibs) request.addLibs.push_back(proj + "/" + added);
    request.excludeGlobs = c.excludeGlobs;
    request.topLevelNames.insert(c.topLevel.begin(), c.topLevel.end());
    std::vector<NeededLibrary> const found = ResolveLibraries(request, system);
    EXPECT_EQ(Described(found, proj), c.expected);

    // For the rpath and runpath cases the program is also run directly. It must exit 0 exactly
    // when the table has no MISSING entry, so the runpath case, where libnbfive.so.1 is missing,
    // must not exit 0, and a run that succeeds must print four=4.
    if (c.program != nullptr) {
      bool const complete = std::none_of(found.begin(), found.end(), [](NeededLibrary const& l) {
        return l.status == NeededLibrary::Status::MISSING;
      });
      RunResult const run = RunProgram({proj + "/" + c.program});
      EXPECT_EQ(run.status == 0, complete) << run.err;
      if (complete) {
        EXPECT_EQ(run.out, "four=4\n");
      }
    }
  }
}

}  // namespace
}  // namespace packtest
