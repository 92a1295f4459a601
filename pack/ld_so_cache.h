#pragma once

#include <optional>
#include <string>
#include <vector>

// One library the system's loader cache knows: its soname and the path
// that the loader would open for it.
struct CachedLibrary {
  std::string soname;
  std::string path;
};

// Parses a loader cache in the "glibc-ld.so.cache1.1" format (the one that
// /etc/ld.so.cache holds on current systems), entries in the file's order.
// nullopt when the file is absent, in another format or malformed: the
// loader then ignores it too.
std::optional<std::vector<CachedLibrary>> ReadLdSoCache(std::string const& path);

// The directories that an ld.so.conf lists, following its "include" lines
// (with glob patterns, relative to the file's directory when not absolute),
// in order. Comments, "hwcap" lines and unreadable files are skipped.
std::vector<std::string> ReadLdSoConf(std::string const& path);
