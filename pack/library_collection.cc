/*
 * Turns an application tree's entries into requests for library resolution and folds the collected
 * results back into the tree. NeededLibraries and EntryNeeds both build a LibraryRequest whose
 * topLevelNames come from every top-level entry that is neither a directory nor a times record.
 * They then hand it to ResolveLibraries with this machine's search settings. The first passes
 * every file of the tree to the resolver, the second only the entry program.
 * AppendCollectedLibraries refuses the resolver's output if anything is missing or a collected
 * soname cannot be a top-level file name, and otherwise appends one top-level file entry per
 * collected library.
 */
#include "pack/library_collection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "contents/build_record_name.h"
#include "pack/pack_error.h"
#include "pack/printable.h"

std::vector<NeededLibrary> NeededLibraries(std::string const& appDir, std::string const& entryName,
                                           std::vector<AppEntry> const& entries,
                                           LibraryOptions const& options) {
  LibraryRequest request;
  request.entrySourcePath = appDir + "/" + entryName;
  request.addLibs = options.addLibs;
  request.excludeGlobs = options.excludeLibs;
  for (AppEntry const& entry : entries) {
    if (entry.IsDirectory() || entry.kind == RecordKind::TIMES) continue;
    // A link at the top answers a need by its name as the file would.
    if (entry.parent == ".") request.topLevelNames.insert(entry.name);
    if (!entry.IsFile()) continue;
    // The shown name is the file's place under appDir; sourcePath is where its bytes are read and
    // where its $ORIGIN is taken from.
    request.carried.push_back({appDir + "/" + RelativePath(entry), entry.sourcePath});
  }
  return ResolveLibraries(request, LibrarySearchSystem::OfThisMachine());
}

std::vector<NeededLibrary> EntryNeeds(std::string const& appDir, std::string const& entryName,
                                      std::vector<AppEntry> const& entries) {
  LibraryRequest request;
  request.entrySourcePath = appDir + "/" + entryName;
  // Only the entry is carried here, shown by its name relative to the tree; addLibs and
  // excludeGlobs stay empty, so only the default exclusions apply.
  request.carried.push_back({entryName, request.entrySourcePath});
  for (AppEntry const& entry : entries) {
    if (entry.IsDirectory() || entry.kind == RecordKind::TIMES) continue;
    if (entry.parent == ".") request.topLevelNames.insert(entry.name);
  }
  return ResolveLibraries(request, LibrarySearchSystem::OfThisMachine());
}

void AppendCollectedLibraries(std::vector<AppEntry>& entries,
                              std::vector<NeededLibrary> const& libraries) {
  // All libraries are checked for MISSING before any entry is appended, so a missing library
  // throws while entries is still as this call found it.
  for (NeededLibrary const& library : libraries) {
    if (library.status == NeededLibrary::Status::MISSING) {
      ThrowPackError(library.soname, "library not found; needed by " + library.neededBy);
    }
  }
  for (NeededLibrary const& library : libraries) {
    if (library.status != NeededLibrary::Status::COLLECTED) continue;
    // The soname becomes a file name at the top of the working directory.
    if (library.soname.empty() || library.soname == "." || library.soname == ".." ||
        library.soname.find('/') != std::string::npos ||
        library.soname.find('\0') != std::string::npos || library.soname == BUILD_RECORD_NAME) {
      ThrowPackError(library.path, "library name '" + Printable(library.soname) +
                                       "' is not a plain file name; needed by " +
                                       library.neededBy);
    }
    // Directories never enter topLevelNames, so the resolver cannot catch a soname that a
    // top-level directory already takes; this compares it against every non-file entry's relative
    // path.
    for (AppEntry const& entry : entries) {
      if (!entry.IsFile() && RelativePath(entry) == library.soname) {
        ThrowPackError(library.soname, "collected library has the name of a top-level directory or link");
      }
    }
    // stat follows symbolic links, so mode and size are those of the file that the link leads to.
    struct stat status {};
    if (::stat(library.path.c_str(), &status) != 0) {
      int const savedErrno = errno;
      ThrowPackErrno(library.path, "cannot examine", savedErrno);
    }
    AppEntry file;
    file.name = library.soname;
    // A parent of "." marks the top level, the same test that fills topLevelNames above.
    file.parent = std::string(1, '.');
    // Carried as a file that the loader maps; its owner needs to read it.
    file.mode = (status.st_mode & 07777) | 0400;
    file.size = static_cast<std::uint64_t>(status.st_size);
    file.sourcePath = library.path;
    // realpath returns memory from malloc, so the unique_ptr releases it with free; a null result
    // leaves linkTarget unset.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(library.path.c_str(), nullptr),
                                                         &std::free);
    // linkTarget is set only when the found path resolves elsewhere, e.g. a cache path
    // /lib/libfoo.so.1 that is a symlink to libfoo.so.1.0; the entry itself still takes the soname
    // as its name.
    if (resolved && library.path != resolved.get()) file.linkTarget = resolved.get();
    entries.push_back(std::move(file));
  }
}
