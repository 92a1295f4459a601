#include "pack/ld_so_cache.h"

#include <climits>

#include <glob.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/little_endian.h"

namespace {

constexpr char CACHE_MAGIC[] = "glibc-ld.so.cache1.1";
constexpr std::size_t MAGIC_SIZE = sizeof CACHE_MAGIC - 1;
// Magic, entry count, string table size, flags and padding, extension
// offset, three unused words.
constexpr std::size_t HEADER_SIZE = MAGIC_SIZE + 4 + 4 + 4 + 4 + 12;
// Flags, key, value, OS version (32-bit each), hardware capabilities (64).
constexpr std::size_t ENTRY_SIZE = 4 + 4 + 4 + 4 + 8;

std::uint32_t ReadU32(std::string const& bytes, std::size_t offset) {
  return LoadLittleEndian<std::uint32_t>(bytes.data() + offset);
}

// Strings are offsets from the start of the file, NUL-terminated, and no
// longer than a path can be: entries that all name one huge string would
// otherwise take the file's size once each.
std::optional<std::string> StringAt(std::string const& bytes, std::uint32_t offset) {
  if (offset >= bytes.size()) return std::nullopt;
  std::size_t const end = bytes.find('\0', offset);
  if (end == std::string::npos || end - offset >= PATH_MAX) return std::nullopt;
  return bytes.substr(offset, end - offset);
}

std::string Trimmed(std::string const& line) {
  std::size_t const first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  std::size_t const last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

void ReadConf(std::string const& path, int depth, std::vector<std::string>& dirs) {
  // Include loops end here rather than in a stack overflow.
  if (depth > 16) return;
  std::ifstream in(path);
  std::string line;
  std::string const base = path.substr(0, path.rfind('/') + 1);
  while (std::getline(in, line)) {
    line = Trimmed(line.substr(0, line.find('#')));
    if (line.empty() || line.rfind("hwcap ", 0) == 0) continue;
    if (line.rfind("include", 0) == 0 && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      std::string pattern = Trimmed(line.substr(8));
      if (!pattern.empty() && pattern[0] != '/') pattern = base + pattern;
      glob_t matches{};
      if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
        for (std::size_t i = 0; i < matches.gl_pathc; ++i) ReadConf(matches.gl_pathv[i], depth + 1, dirs);
      }
      ::globfree(&matches);
      continue;
    }
    // A directory may be followed by "=TYPE" (old libc5 syntax).
    dirs.push_back(line.substr(0, line.find('=')));
  }
}

}  // namespace

std::optional<std::vector<CachedLibrary>> ReadLdSoCache(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < HEADER_SIZE || bytes.compare(0, MAGIC_SIZE, CACHE_MAGIC) != 0) {
    return std::nullopt;
  }
  std::uint64_t const count = ReadU32(bytes, MAGIC_SIZE);
  if (count > (bytes.size() - HEADER_SIZE) / ENTRY_SIZE) return std::nullopt;
  std::vector<CachedLibrary> libraries;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t const entry = HEADER_SIZE + i * ENTRY_SIZE;
    std::optional<std::string> soname = StringAt(bytes, ReadU32(bytes, entry + 4));
    std::optional<std::string> libraryPath = StringAt(bytes, ReadU32(bytes, entry + 8));
    if (!soname || !libraryPath) return std::nullopt;
    libraries.push_back({std::move(*soname), std::move(*libraryPath)});
  }
  return libraries;
}

std::vector<std::string> ReadLdSoConf(std::string const& path) {
  std::vector<std::string> dirs;
  ReadConf(path, 0, dirs);
  return dirs;
}
