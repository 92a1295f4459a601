/*
 * Refuses an output path before anything is written. It checks the file name for loader
 * characters, then stats the parent directory, then compares canonical paths to see whether the
 * output lands in the application directory. Two forms are tested: the resolved parent joined with
 * the file name, and the resolved output itself when it already exists. A symbolic link in either
 * place that leads into appDir is therefore caught. When appDir does not resolve, the containment
 * test is skipped.
 */
#include "pack/output_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "pack/output_files.h"
#include "pack/pack_error.h"
#include "pack/printable.h"
#include "support/paths.h"

namespace {

// realpath with a null buffer allocates its result, and the unique_ptr frees it; a path that does
// not resolve, such as one that does not exist, gives nullopt.
std::optional<std::string> CanonicalPath(std::string const& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool IsWithin(std::string const& path, std::string const& dir) {
  // Every absolute path lies under the root.
  if (dir == "/") return true;
  // The slash after the prefix matters: with dir "/a/app", both "/a/app" and "/a/app/x" are within
  // it, but "/a/app2" is not.
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

}  // namespace

void CheckOutputPath(std::string const& outputPath, std::string const& appDir) {
  std::string const fileName = GetName(outputPath);
  if (HoldsLoaderSpecialCharacters(fileName)) {
    throw UsageError("output file name '" + Printable(fileName) +
                     "' holds ':', ';' or '$', which the deliverable cannot run under");
  }
  std::string const dir = DirectoryOf(outputPath);
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) {
    int const savedErrno = errno;
    // A missing directory gets its own message; any other stat failure is reported with its errno.
    if (savedErrno == ENOENT) ThrowPackError(outputPath, "directory " + Printable(dir) + " does not exist");
    ThrowPackErrno(outputPath, "cannot examine directory " + Printable(dir), savedErrno);
  }
  if (!S_ISDIR(status.st_mode)) ThrowPackError(outputPath, Printable(dir) + " is not a directory");

  std::optional<std::string> const app = CanonicalPath(appDir);
  if (!app) return;  // the walk reports it
  std::optional<std::string> const canonicalDir = CanonicalPath(dir);
  // This resolves only when the output already exists, which catches a link at outputPath that
  // leads into appDir.
  std::optional<std::string> const target = CanonicalPath(outputPath);
  bool const inside = (canonicalDir && IsWithin(*canonicalDir + "/" + fileName, *app)) ||
                      (target && IsWithin(*target, *app));
  if (inside) {
    throw UsageError("output '" + Printable(outputPath) + "' lies inside the application directory '" +
                     Printable(appDir) + "'; it would replace or become part of the input");
  }
}
