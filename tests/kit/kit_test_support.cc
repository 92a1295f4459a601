/*
 * Snapshots directory trees into a map keyed by relative path, without following symbolic links,
 * runs build tools with TMPDIR inside the scratch directory, and reads the NEEDED entries from
 * readelf's output. TreeAt is the entry point and hands one map down through the recursive
 * CollectTree. A failing lstat or readlink throws std::system_error and ends the snapshot.
 */
#include "kit_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <system_error>

namespace kittest {

namespace {

void CollectTree(std::string const& top, std::string const& relative, Tree& tree) {
  // An empty relative path stands for top itself, so stored paths never start with "./" or "/".
  std::string const dir = relative.empty() ? top : top + "/" + relative;
  for (std::string const& name : packtest::ListDir(dir)) {
    std::string const path = relative.empty() ? name : relative + "/" + name;
    std::string const full = top + "/" + path;
    struct stat status {};
    if (::lstat(full.c_str(), &status) != 0) {
      throw std::system_error(errno, std::generic_category(), "lstat " + full);
    }
    TreeEntry entry;
    // The 07777 mask keeps the setuid, setgid and sticky bits along with rwx, so 04755 and 0755
    // differ.
    entry.permissions = status.st_mode & 07777;
    if (S_ISDIR(status.st_mode)) {
      entry.kind = 'd';
      // The directory is stored before it is recursed into, so an empty directory still appears in
      // the tree.
      tree[path] = entry;
      CollectTree(top, path, tree);
      continue;
    }
    if (S_ISLNK(status.st_mode)) {
      char target[4096];
      ssize_t const length = ::readlink(full.c_str(), target, sizeof target);
      if (length < 0) throw std::system_error(errno, std::generic_category(), "readlink " + full);
      entry.kind = 'l';
      entry.content.assign(target, static_cast<std::size_t>(length));
    } else {
      // Sockets, fifos and devices are stored as '?' with empty content.
      entry.kind = S_ISREG(status.st_mode) ? 'f' : '?';
      if (entry.kind == 'f') entry.content = packtest::ReadFile(full);
    }
    tree[path] = entry;
  }
}

}  // namespace

void PrintTo(TreeEntry const& entry, std::ostream* out) {
  *out << entry.kind << " " << std::oct << entry.permissions << std::dec << " ";
  // Long contents print as a byte count so that gtest failure messages stay readable.
  if (entry.content.size() > 64) {
    *out << entry.content.size() << " bytes";
  } else {
    *out << "\"" << entry.content << "\"";
  }
}

Tree TreeAt(std::string const& top) {
  Tree tree;
  CollectTree(top, "", tree);
  return tree;
}

RunResult RunTool(ScratchDir const& scratch, std::vector<std::string> const& argv,
                  std::vector<std::string> const& environment) {
  std::string const tmp = scratch / "tmp";
  ::mkdir(tmp.c_str(), 0700);
  packtest::RunOptions options;
  options.environment = environment;
  options.environment.push_back("TMPDIR=" + tmp);
  return packtest::RunProgram(argv, options);
}

std::vector<std::string> NeededLibraries(ScratchDir const& scratch, std::string const& elf) {
  RunResult const readelf = RunTool(scratch, {"readelf", "--dynamic", "--wide", elf});
  EXPECT_EQ(readelf.status, 0) << readelf.err;
  std::vector<std::string> needed;
  for (std::string const& line : packtest::Lines(readelf.out)) {
    // A readelf line such as "0x...0001 (NEEDED) Shared library: [libc.so.6]" yields libc.so.6,
    // the text between the first '[' and the last ']'.
    if (line.find("(NEEDED)") == std::string::npos) continue;
    std::size_t const open = line.find('[');
    std::size_t const close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos && open < close) {
      needed.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  return needed;
}

}  // namespace kittest
