/*
 * Turns an application directory into the ordered list of AppEntry records that the packer writes.
 * WalkAppTree builds a Walker. Its Walk checks the top directory, records "." and then recurses
 * through WalkDirectory. Each directory's names come sorted from SortedNames, are checked against
 * the excludes, lstat'ed and classed as a directory, a link kept inside the tree, a link followed
 * to its file, a hard link or a regular file. The recursion shares entries_ and firstNames_, and
 * Walk moves entries_ out, so one Walker serves one walk. AddTimes puts a times record behind each
 * entry unless the walk is classic.
 */
#include "pack/app_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "pack/glob_match.h"
#include "pack/pack_error.h"
#include "support/unique_fd.h"

namespace {

// The mode bits kept: permissions with setuid, setgid and sticky; the file-type bits are dropped.
constexpr std::uint32_t PERMISSION_BITS = 07777;
// Or'ed into every directory's mode, so a directory stored as 0555 is recorded as 0755.
constexpr std::uint32_t OWNER_RWX = 0700;

// Completes the "it is ..." and "symbolic link to ..." messages; directories, regular files and
// links never reach it.
char const* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file, directory or symbolic link";
}

// Names in a directory in bytewise order; std::string compares through
// char_traits<char>, which orders bytes as unsigned values.
std::vector<std::string> SortedNames(std::string const& dirPath) {
  DirStream dir(::opendir(dirPath.c_str()));
  if (dir.get() == nullptr) {
    ThrowPackErrno(dirPath, "cannot open directory", errno);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns nullptr both at the end and on failure; only errno, cleared before each
    // call, tells the two apart.
    errno = 0;
    dirent const* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) ThrowPackErrno(dirPath, "cannot read directory", errno);
      break;
    }
    std::string name = entry->d_name;
    // Without this skip the walk would recurse into the directory itself and into its parent.
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  // Sorting makes the stream order independent of the order in which the file system lists names.
  std::sort(names.begin(), names.end());
  return names;
}

// The text of a symbolic link, as stored.
std::string ReadLink(std::string const& path) {
  // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
  // cut short and is retried at double the size: a 300-byte target returns 256 first, then 300
  // from a 512-byte buffer, which is resized to 300.
  std::string target(256, '\0');
  for (;;) {
    ssize_t const length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      int const savedErrno = errno;
      ThrowPackErrno(path, "cannot read symbolic link", savedErrno);
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

class Walker {
 public:
  Walker(std::string appDir, TreeOptions const& options)
      : appDir_(std::move(appDir)), options_(options) {}

  // stat follows links, so appDir may be a symbolic link to a directory; a missing directory gets
  // its own message.
  std::vector<AppEntry> Walk() {
    struct stat status {};
    if (::stat(appDir_.c_str(), &status) != 0) {
      int const savedErrno = errno;
      if (savedErrno == ENOENT) ThrowPackError(appDir_, "application directory does not exist");
      ThrowPackErrno(appDir_, "cannot examine application directory", savedErrno);
    }
    if (!S_ISDIR(status.st_mode)) {
      ThrowPackError(appDir_, "application directory is not a directory");
    }
    AppEntry top;
    top.kind = RecordKind::DIRECTORY;
    top.name = ".";
    top.mode = (status.st_mode & PERMISSION_BITS) | OWNER_RWX;
    top.sourcePath = appDir_;
    entries_.push_back(std::move(top));
    WalkDirectory(".", appDir_);
    return std::move(entries_);
  }

 private:
  // relativeDir is "." or a directory's name as stored in the stream.
  void WalkDirectory(std::string const& relativeDir, std::string const& dirPath) {
    // Each name is matched against the excludes before lstat, so an excluded entry is never
    // examined, and lstat, unlike stat, reports a link as a link.
    for (std::string const& name : SortedNames(dirPath)) {
      std::string const relative =
          relativeDir == "." ? name : relativeDir + "/" + name;
      std::string const path = dirPath + "/" + name;
      // An excluded directory is never recursed into, so everything below it is left out too.
      if (IsExcluded(relative)) continue;
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) {
        int const savedErrno = errno;
        ThrowPackErrno(path, "cannot examine", savedErrno);
      }
      if (S_ISDIR(status.st_mode)) {
        AppEntry dir;
        dir.kind = RecordKind::DIRECTORY;
        dir.name = relative;
        dir.mode = (status.st_mode & PERMISSION_BITS) | OWNER_RWX;
        dir.sourcePath = path;
        entries_.push_back(std::move(dir));
        WalkDirectory(relative, path);
        // Creating entries inside a directory changes its modification time, so the time only
        // holds when it is applied behind them.
        AddTimes(relative, status);  // after its contents
        continue;
      }
      AppEntry file;
      // Unlike directories, files and links keep only their own name, with the parent's relative
      // path beside it.
      file.name = name;
      file.parent = relativeDir;
      file.sourcePath = path;
      std::string outwardTarget;
      // In a classic walk links are never read: every one falls through and is followed to its
      // file.
      if (S_ISLNK(status.st_mode) && !options_.classic) {
        std::string target = ReadLink(path);
        // A link kept as a link stores only its target text: no mode, no size and no hard-link
        // check.
        if (SymlinkStaysInside(relative, target)) {
          file.kind = RecordKind::SYMLINK;
          file.target = std::move(target);
          entries_.push_back(std::move(file));
          AddTimes(relative, status);
          continue;
        }
        // Kept only for the note printed below.
        outwardTarget = std::move(target);
      }
      if (S_ISLNK(status.st_mode)) {
        // FollowLink overwrites status, so the mode and size stored below are the target's, and
        // the else-if chain skips the hard-link check for followed links.
        FollowLink(path, status, file.linkTarget);
        // Said every time: a tree that holds many such links grows by a
        // copy for each, which its packer should know of.
        if (!options_.classic) {
          std::fprintf(stderr,
                       "nestbox-pack: note: %s -> %s leads outside the application "
                       "directory: carried as a copy of what it points to\n",
                       relative.c_str(), outwardTarget.c_str());
        }
      } else if (!S_ISREG(status.st_mode)) {
        ThrowPackError(path, std::string("cannot be carried: it is ") +
                                 KindOf(status.st_mode));
      } else if (status.st_nlink > 1 && !options_.classic) {
        // The first name met for a (device, inode) pair is stored and carried as a file. Later
        // names become HARD_LINK records naming it, with no times record. Example: "a" and "b/a"
        // share an inode; the sorted walk meets "a" first, so "b/a" gets target "a".
        auto const [first, isNew] = firstNames_.try_emplace({status.st_dev, status.st_ino}, relative);
        if (!isNew) {
          file.kind = RecordKind::HARD_LINK;
          file.target = first->second;
          entries_.push_back(std::move(file));
          continue;
        }
      }
      file.mode = status.st_mode & PERMISSION_BITS;
      file.size = static_cast<std::uint64_t>(status.st_size);
      entries_.push_back(std::move(file));
      AddTimes(relative, status);
    }
  }

  // Clamps to latestTime by seconds only: with latestTime 1000, 1500.7 and 1000.5 both become
  // 1000.0, while 999.9 stays.
  void AddTimes(std::string const& relative, struct stat const& status) {
    if (options_.classic) return;
    AppEntry times;
    times.kind = RecordKind::TIMES;
    times.name = relative;
    times.seconds = status.st_mtim.tv_sec;
    // tv_nsec lies below one billion, so it fits 32 bits.
    times.nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    if (options_.latestTime && times.seconds >= *options_.latestTime) {
      times.seconds = *options_.latestTime;
      times.nanoseconds = 0;
    }
    entries_.push_back(std::move(times));
  }

  // Replaces the link's own status with its target's; only a regular file
  // may stand behind it.
  static void FollowLink(std::string const& path, struct stat& status,
                         std::string& canonicalTarget) {
    // stat follows the whole chain; a missing target, a loop or a non-directory on the way is
    // reported as dangling.
    if (::stat(path.c_str(), &status) != 0) {
      int const savedErrno = errno;
      if (savedErrno == ENOENT || savedErrno == ELOOP || savedErrno == ENOTDIR) {
        ThrowPackError(path, "dangling symbolic link");
      }
      ThrowPackErrno(path, "cannot follow symbolic link", savedErrno);
    }
    if (S_ISDIR(status.st_mode)) {
      ThrowPackError(path, "symbolic link to a directory cannot be carried");
    }
    if (!S_ISREG(status.st_mode)) {
      ThrowPackError(path, std::string("symbolic link to ") + KindOf(status.st_mode) +
                               " cannot be carried");
    }
    // When realpath fails, linkTarget stays empty and no error is raised.
    std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(path.c_str(), nullptr), &std::free);
    if (resolved) canonicalTarget = resolved.get();
  }

  // An entry is excluded when any one pattern matches its relative path.
  bool IsExcluded(std::string const& relative) const {
    for (std::string const& pattern : options_.excludes) {
      if (ExcludedBy(pattern, relative)) return true;
    }
    return false;
  }

  std::string appDir_;
  // A reference: the options must outlive the Walker, as the temporary in WalkAppTree ensures.
  TreeOptions const& options_;
  std::vector<AppEntry> entries_;
  // The first name under which the walk met each file with several names.
  std::map<std::pair<dev_t, ino_t>, std::string> firstNames_;
};

}  // namespace

// Directories and times records already hold the full relative path in name; files and links join
// parent and name.
std::string RelativePath(AppEntry const& entry) {
  if (entry.IsDirectory() || entry.kind == RecordKind::TIMES || entry.parent == ".") {
    return entry.name;
  }
  return entry.parent + "/" + entry.name;
}

std::vector<AppEntry> WalkAppTree(std::string const& appDir, TreeOptions const& options) {
  return Walker(appDir, options).Walk();
}
