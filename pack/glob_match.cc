#include "pack/glob_match.h"

#include <fnmatch.h>

namespace {

// A leading dot is an ordinary character here: "*.pem" must leave out
// ".server.pem" too, or secrets that hide behind a dot reach deliverables.
bool PathGlobMatches(std::string const& pattern, std::string const& text) {
  return ::fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

bool GlobMatches(std::string const& pattern, std::string const& text) {
  return ::fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
}

bool ExcludedBy(std::string const& pattern, std::string const& relativePath) {
  std::string trimmed = pattern;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.find('/') != std::string::npos) {
    // Anchored at the application directory: "/x", "./x" and "a/x" alike.
    if (trimmed.rfind("./", 0) == 0) trimmed.erase(0, 2);
    trimmed.erase(0, trimmed.find_first_not_of('/'));
    if (trimmed.empty()) return false;
    // A directory path excludes what lies below it as well.
    for (std::size_t end = relativePath.find('/'); ; end = relativePath.find('/', end + 1)) {
      if (PathGlobMatches(trimmed, relativePath.substr(0, end))) return true;
      if (end == std::string::npos) return false;
    }
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t const end = relativePath.find('/', start);
    if (PathGlobMatches(trimmed, relativePath.substr(start, end - start))) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}
