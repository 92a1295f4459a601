#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pack/ld_so_cache.h"

// Where the loader of the target looks after the paths that a file names
// itself. Taken from this machine by default; tests give their own.
struct LibrarySearchSystem {
  // The packing process's LD_LIBRARY_PATH (':'-separated), searched after
  // DT_RPATH and before DT_RUNPATH, as the loader on this machine does:
  // libraries built beside the application are found where it finds them.
  std::string libraryPath;
  // The loader cache's entries; nullopt when there is no usable cache.
  std::optional<std::vector<CachedLibrary>> cache;
  // The ld.so.conf directories, searched only when there is no cache.
  std::vector<std::string> confDirs;
  std::vector<std::string> defaultDirs;
  // What $LIB and $PLATFORM stand for in a search path.
  std::string lib;
  std::string platform;

  static LibrarySearchSystem OfThisMachine();
};

// An ELF file that the deliverable carries, as the resolver sees it.
struct CarriedElf {
  std::string shownAs;     // how messages name it
  std::string sourcePath;  // where it is read; its directory is $ORIGIN
};

struct LibraryRequest {
  std::vector<CarriedElf> carried;
  // The entry program's source: its DT_RPATH also serves what it loads.
  std::string entrySourcePath;
  // Names of the files at the top level of the application directory: the
  // launcher puts the top level on the library search path, so such a file
  // satisfies a need for its name.
  std::set<std::string> topLevelNames;
  std::vector<std::string> addLibs;      // carried whether or not named
  std::vector<std::string> excludeGlobs; // soname patterns left out
};

struct NeededLibrary {
  enum class Status { IN_APP, COLLECTED, EXCLUDED, MISSING };
  std::string soname;
  Status status = Status::MISSING;
  std::string path;      // COLLECTED: the file found
  std::string reason;    // EXCLUDED: why
  std::string neededBy;  // the first file found to need it
};

// Resolves the needs of every carried ELF file of the target's class and
// machine, and of every library collected for them, transitively, as the
// loader would: DT_RPATH (of the file, then of the entry program) unless the
// file has DT_RUNPATH, LD_LIBRARY_PATH, DT_RUNPATH, the cache or the
// ld.so.conf directories, the default directories; $ORIGIN, $LIB and
// $PLATFORM expanded. A file of another class or machine on the way is
// passed over. The --add-lib libraries are carried whatever the default
// exclusions say, and so is what they need but the C library family.
// Results are sorted by soname. Raises a PackError for an --add-lib that is
// not a shared library of the target or is of the C library family.
std::vector<NeededLibrary> ResolveLibraries(LibraryRequest const& request,
                                            LibrarySearchSystem const& system);

// One line per library for --print-libs.
std::string DescribeLibraries(std::vector<NeededLibrary> const& libraries);
