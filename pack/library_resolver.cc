/*
 * Resolves shared-library needs breadth-first, following the dynamic loader's search order. A
 * Resolver holds a queue of Requesters, each pairing a file's dynamic information with its
 * $ORIGIN. It also holds a map from soname to NeededLibrary in which the first classification of a
 * soname is final. Run seeds the queue with the --add-lib libraries and drains it, then seeds it
 * with the carried files and drains it again. Each drained Requester's needed names go through
 * Need, which classifies the name and, when it finds a file, queues that file in turn.
 * OfThisMachine fills the LibrarySearchSystem from the environment and the loader's configuration
 * files.
 */
#include "pack/library_resolver.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>

#include "pack/elf_dynamic.h"
#include "pack/glob_match.h"
#include "pack/output_files.h"
#include "pack/pack_error.h"
#include "pack/printable.h"
#include "pack/system_libraries.h"
#include "support/paths.h"

namespace {

// Splits at ':' and drops empty parts, e.g. "a::b:" gives {a, b}; on the last piece end is npos,
// and npos - start still makes substr take the rest.
std::vector<std::string> SplitSearchPath(std::string const& path) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  for (;;) {
    std::size_t const end = path.find(':', start);
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) dirs.push_back(std::move(dir));
    if (end == std::string::npos) return dirs;
    start = end + 1;
  }
}

void ReplaceToken(std::string& text, std::string const& name, std::string const& value) {
  // Both the braced and the bare form are replaced; the bare form matches as a prefix, so "$LIBX"
  // becomes the value followed by X.
  for (std::string const& form : {"${" + name + "}", "$" + name}) {
    // The search resumes after the inserted value, so a value that itself holds the token is not
    // expanded again and the loop ends.
    for (std::size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + value.size())) {
      text.replace(at, form.size(), value);
    }
  }
}

bool IsRegularFile(std::string const& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The needs of one file, with what its search depends on.
struct Requester {
  // How messages name this file; it becomes the neededBy of each soname that this file is the
  // first to need.
  std::string shownAs;
  // The directory of the file's absolute source path, standing for $ORIGIN in its own DT_RPATH and
  // DT_RUNPATH.
  std::string origin;
  ElfDynamicInfo info;
  // Carried on request (--add-lib), or needed by such a library: what it
  // needs is carried even from the GPU driver stack, since asking for one
  // of its libraries asks for the stack.
  bool requested = false;
};

class Resolver {
 public:
  Resolver(LibraryRequest const& request, LibrarySearchSystem const& system)
      : request_(request), system_(system) {}

  std::vector<NeededLibrary> Run() {
    if (!request_.entrySourcePath.empty()) {
      std::string const entryOrigin = DirectoryOf(AbsolutePath(request_.entrySourcePath));
      std::optional<ElfDynamicInfo> const entry = ReadTarget(request_.entrySourcePath);
      // The entry's DT_RPATH serves what it loads only when the entry has no DT_RUNPATH;
      // entryRpath_ stays empty otherwise, and also when the entry is not an ELF file of the
      // target.
      if (entry && !entry->runpath && entry->rpath) {
        entryRpath_ = Expanded(*entry->rpath, entryOrigin);
      }
      // The loader expands $ORIGIN in LD_LIBRARY_PATH from the program.
      libraryPath_ = Expanded(system_.libraryPath, entryOrigin);
    }
    // The requested libraries first, so that their needs are settled as
    // requested ones even where the application needs them too.
    for (std::string const& path : request_.addLibs) AddLibrary(path);
    // The first drain settles everything reachable from the --add-lib libraries, with the
    // requested flag set, before any carried file can claim those sonames.
    Drain();
    for (CarriedElf const& file : request_.carried) {
      std::optional<ElfDynamicInfo> info;
      try {
        // A file that fails to read, or that is not an ELF file of the target (nullopt), adds no
        // needs.
        info = ReadTarget(file.sourcePath);
      } catch (PackError const&) {
        continue;  // not something the loader would take either
      }
      if (info) queue_.push_back({file.shownAs, DirectoryOf(AbsolutePath(file.sourcePath)), *info});
    }
    Drain();
    std::vector<NeededLibrary> result;
    // std::map iterates in soname order, which makes the result sorted by soname.
    for (auto& [soname, library] : found_) result.push_back(library);
    return result;
  }

 private:
  void Drain() {
    while (!queue_.empty()) {
      // The requester is moved out and popped before its needs are handled, so the files that Need
      // queues go behind it; first-in, first-out order keeps the search breadth-first.
      Requester const requester = std::move(queue_.front());
      queue_.pop_front();
      for (std::string const& soname : requester.info.needed) Need(soname, requester);
    }
  }

  // The file's dynamic information when it is an ELF file of the target.
  static std::optional<ElfDynamicInfo> ReadTarget(std::string const& path) {
    std::optional<ElfDynamicInfo> info = ReadElfDynamic(path);
    // Both the class and the machine must match the target's; e.g. a 32-bit library met while
    // packing a 64-bit entry yields nullopt.
    if (!info || info->elfClass != TargetElfClass() || info->machine != TargetElfMachine()) {
      return std::nullopt;
    }
    return info;
  }

  std::vector<std::string> Expanded(std::string const& searchPath, std::string const& origin) const {
    std::vector<std::string> dirs = SplitSearchPath(searchPath);
    for (std::string& dir : dirs) {
      ReplaceToken(dir, "ORIGIN", origin);
      ReplaceToken(dir, "LIB", system_.lib);
      ReplaceToken(dir, "PLATFORM", system_.platform);
    }
    return dirs;
  }

  void AddLibrary(std::string const& path) {
    std::optional<ElfDynamicInfo> info = ReadTarget(path);
    // A position-independent executable is ET_DYN too, so the pie flag tells it apart from a
    // library.
    if (!info || info->type != ET_DYN || info->pie) {
      ThrowPackError(path, "--add-lib: not a shared library of the target's class and machine");
    }
    // Without a DT_SONAME the file's name stands for the soname.
    std::string const soname =
        info->soname.empty() ? GetName(path) : info->soname;
    if (IsCLibraryFamily(soname)) {
      ThrowPackError(path, "--add-lib: " + soname +
                               " is part of the C library, which must be the target's own");
    }
    if (request_.topLevelNames.count(soname) != 0) {
      ThrowPackError(path, "--add-lib: the application directory already carries " + soname +
                               " at its top level");
    }
    // Assigning through operator[] overwrites an earlier entry, so when two --add-lib libraries
    // share a soname the later one's path is kept.
    NeededLibrary& library = found_[soname];
    library = {soname, NeededLibrary::Status::COLLECTED, path, "", "--add-lib"};
    // Queued with requested set, so what it needs can be collected despite the system-library
    // exclusions, except those of the C library family.
    queue_.push_back({path, DirectoryOf(AbsolutePath(path)), *info, true});
  }

  void Need(std::string const& soname, Requester const& requester) {
    // The first classification wins: a soname already seen, whatever its status, is not searched
    // again for a later requester, even one with other search paths.
    if (found_.count(soname) != 0) return;
    NeededLibrary& library = found_[soname];
    library.soname = soname;
    library.neededBy = requester.shownAs;
    // A top-level file of the tree takes precedence over every other rule below.
    if (request_.topLevelNames.count(soname) != 0) {
      library.status = NeededLibrary::Status::IN_APP;
      return;
    }
    if (soname.find('/') != std::string::npos) {
      // The loader opens such a name as the path it is, from wherever the
      // program runs; no file at the top level could stand for it.
      library.status = NeededLibrary::Status::EXCLUDED;
      library.reason = "named by a path, which the loader opens as it is";
      return;
    }
    std::optional<std::string> reason = SystemLibraryReason(soname);
    // A system library stays excluded for ordinary requesters; for a requested one only the C
    // library family stays excluded, so a GPU driver library that an --add-lib plug-in needs is
    // collected.
    if (reason && (!requester.requested || IsCLibraryFamily(soname))) {
      library.status = NeededLibrary::Status::EXCLUDED;
      library.reason = *reason;
      return;
    }
    // --exclude-lib globs apply to requested and ordinary needs alike; the first glob that matches
    // is named in the reason.
    for (std::string const& glob : request_.excludeGlobs) {
      if (GlobMatches(glob, soname)) {
        library.status = NeededLibrary::Status::EXCLUDED;
        library.reason = "--exclude-lib " + glob;
        return;
      }
    }
    for (std::string const& candidate : Candidates(soname, requester)) {
      // A candidate that is absent or is not a regular file is passed over; stat follows symlinks,
      // so a link to a library counts.
      if (!IsRegularFile(candidate)) continue;
      std::optional<ElfDynamicInfo> info;
      try {
        info = ReadTarget(candidate);
      } catch (PackError const&) {
        continue;
      }
      if (!info) continue;  // another class or machine: the loader goes on
      library.status = NeededLibrary::Status::COLLECTED;
      library.path = candidate;
      // The found library inherits the requester's requested flag, so the whole chain below an
      // --add-lib keeps it.
      queue_.push_back(
          {candidate, DirectoryOf(AbsolutePath(candidate)), *info, requester.requested});
      return;
    }
    // No candidate was an ELF file of the target; neededBy still names the first requester.
    library.status = NeededLibrary::Status::MISSING;
  }

  std::vector<std::string> Candidates(std::string const& soname, Requester const& requester) const {
    std::vector<std::string> dirs;
    ElfDynamicInfo const& info = requester.info;
    // The loader's order: DT_RPATH (the file's, then the program's) unless
    // the file has DT_RUNPATH, LD_LIBRARY_PATH, DT_RUNPATH.
    if (!info.runpath) {
      if (info.rpath) dirs = Expanded(*info.rpath, requester.origin);
      dirs.insert(dirs.end(), entryRpath_.begin(), entryRpath_.end());
    }
    // libraryPath_ is empty when the request names no entry, since Run expands LD_LIBRARY_PATH
    // only when it has one.
    dirs.insert(dirs.end(), libraryPath_.begin(), libraryPath_.end());
    if (info.runpath) {
      std::vector<std::string> const runpath = Expanded(*info.runpath, requester.origin);
      dirs.insert(dirs.end(), runpath.begin(), runpath.end());
    }
    std::vector<std::string> paths;
    // Each directory gets the soname appended; e.g. "$ORIGIN/../lib" for a file in /opt/app/bin
    // becomes /opt/app/bin/../lib/libx.so.1.
    for (std::string const& dir : dirs) paths.push_back(dir + "/" + soname);
    // With a usable cache, every cache entry for the soname is tried in the cache's order and
    // confDirs is not used; without a cache the ld.so.conf directories take its place.
    if (system_.cache) {
      for (CachedLibrary const& cached : *system_.cache) {
        if (cached.soname == soname) paths.push_back(cached.path);
      }
    } else {
      for (std::string const& dir : system_.confDirs) paths.push_back(dir + "/" + soname);
    }
    for (std::string const& dir : system_.defaultDirs) paths.push_back(dir + "/" + soname);
    return paths;
  }

  // Only references are held, so the request and the system must outlive the Resolver;
  // ResolveLibraries uses it within one expression.
  LibraryRequest const& request_;
  LibrarySearchSystem const& system_;
  std::vector<std::string> entryRpath_;
  std::vector<std::string> libraryPath_;
  std::deque<Requester> queue_;
  std::map<std::string, NeededLibrary> found_;
};

}  // namespace

LibrarySearchSystem LibrarySearchSystem::OfThisMachine() {
  LibrarySearchSystem system;
  // The loader splits LD_LIBRARY_PATH at ';' as at ':'.
  if (char const* const libraryPath = std::getenv("LD_LIBRARY_PATH")) {
    system.libraryPath = libraryPath;
    std::replace(system.libraryPath.begin(), system.libraryPath.end(), ';', ':');
  }
  system.cache = ReadLdSoCache("/etc/ld.so.cache");
  // ld.so.conf is read only when the cache is unusable, which matches Candidates looking at
  // confDirs only then.
  if (!system.cache) system.confDirs = ReadLdSoConf("/etc/ld.so.conf");
#if defined(__x86_64__)
  std::string const triplet = "x86_64-linux-gnu";
  system.platform = "x86_64";
#elif defined(__aarch64__)
  std::string const triplet = "aarch64-linux-gnu";
  system.platform = "aarch64";
#else
  // Any other architecture falls back to the i386 triplet and i686.
  std::string const triplet = "i386-linux-gnu";
  system.platform = "i686";
#endif
  // Debian's loader expands $LIB to its multiarch directory.
  system.lib = "lib/" + triplet;
  system.defaultDirs = {"/lib/" + triplet, "/usr/lib/" + triplet, "/lib", "/usr/lib"};
  if (sizeof(void*) == 8) {
    // On 64-bit builds /lib64 and /usr/lib64 go after the multiarch directories and before /lib;
    // e.g. x86_64 gives /lib/x86_64-linux-gnu, /usr/lib/x86_64-linux-gnu, /lib64, /usr/lib64,
    // /lib, /usr/lib.
    system.defaultDirs.insert(system.defaultDirs.begin() + 2, {"/lib64", "/usr/lib64"});
  }
  return system;
}

std::vector<NeededLibrary> ResolveLibraries(LibraryRequest const& request,
                                            LibrarySearchSystem const& system) {
  return Resolver(request, system).Run();
}

std::string DescribeLibraries(std::vector<NeededLibrary> const& libraries) {
  // What is carried first, then what is left to the target and why, then
  // what cannot be found; by soname within each.
  auto const group = [](NeededLibrary::Status status) {
    switch (status) {
      case NeededLibrary::Status::IN_APP:
      case NeededLibrary::Status::COLLECTED:
        return 0;
      case NeededLibrary::Status::EXCLUDED:
        return 1;
      case NeededLibrary::Status::MISSING:
        break;
    }
    return 2;
  };
  std::string text;
  // One pass over the list per group keeps the input's order within each group, which for
  // ResolveLibraries's results is soname order.
  for (int shown = 0; shown <= 2; ++shown) {
    for (NeededLibrary const& library : libraries) {
      if (group(library.status) != shown) continue;
      text += Printable(library.soname) + ": ";
      switch (library.status) {
        case NeededLibrary::Status::IN_APP:
          text += "carried (from the application directory)";
          break;
        case NeededLibrary::Status::COLLECTED:
          text += "carried (from " + Printable(library.path) + ")";
          break;
        case NeededLibrary::Status::EXCLUDED:
          text += "excluded (" + library.reason + ")";
          break;
        case NeededLibrary::Status::MISSING:
          text += "missing (needed by " + Printable(library.neededBy) + ")";
          break;
      }
      text += '\n';
    }
  }
  return text;
}
