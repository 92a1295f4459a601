#pragma once

#include <string>
#include <vector>

#include "pack/app_tree.h"
#include "pack/library_resolver.h"

struct LibraryOptions {
  bool collect = false;
  std::vector<std::string> addLibs;
  std::vector<std::string> excludeLibs;
};

// What the carried ELF files of `entries` need, resolved on this machine.
std::vector<NeededLibrary> NeededLibraries(std::string const& appDir, std::string const& entryName,
                                           std::vector<AppEntry> const& entries,
                                           LibraryOptions const& options);

// What the entry alone needs, resolved on this machine as for collection
// (top-level files of the tree count as carried).
std::vector<NeededLibrary> EntryNeeds(std::string const& appDir, std::string const& entryName,
                                      std::vector<AppEntry> const& entries);

// Appends a top-level file entry, named by its soname, for every collected
// library. Raises a PackError naming the first missing library and the file
// that needs it, or a library whose name a top-level directory takes.
void AppendCollectedLibraries(std::vector<AppEntry>& entries,
                              std::vector<NeededLibrary> const& libraries);
