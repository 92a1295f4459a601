#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contents/contents_record.h"

// One record of an application as it goes into the contents stream.
struct AppEntry {
  RecordKind kind = RecordKind::FILE;
  // Directory or times: its path relative to the application directory, "."
  // for the application directory itself. File or link: its name inside its
  // parent.
  std::string name;
  // Files and links: "." at the top level, else the parent directory's name.
  std::string parent;
  // Files and directories: permission bits (07777) as stored on disk; a
  // symbolic link's target's when the link is carried as that file.
  std::uint32_t mode = 0;
  // Files only: the number of bytes that will be carried.
  std::uint64_t size = 0;
  // Where the tool reads it: the application directory, "/", relative path.
  std::string sourcePath;
  // A file that a symbolic link leading out of the tree stands for: the
  // canonical path of the file it points to.
  std::string linkTarget;
  // Symbolic link: its target as stored; hard link: the path of the file
  // record whose file it names again.
  std::string target;
  // Times only.
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  bool IsDirectory() const { return kind == RecordKind::DIRECTORY; }
  bool IsFile() const { return kind == RecordKind::FILE; }
};

// The path of an entry relative to the application directory: its name for
// a directory, a times record or a top-level entry, else parent + "/" + name.
std::string RelativePath(AppEntry const& entry);

struct TreeOptions {
  // Patterns of paths to leave out (see ExcludedBy).
  std::vector<std::string> excludes;
  // Only directory and file records, as every kit before links and times
  // wrote them: links are carried as the files they point to, no times.
  bool classic = false;
  // SOURCE_DATE_EPOCH: no stored time is later than this.
  std::optional<std::int64_t> latestTime;
};

// Walks appDir and returns the entries in stream order: "." first, every
// directory before anything inside it, the entries of a directory in
// bytewise order of their names (depth first).
//
// Regular files are carried. A symbolic link whose target is relative and
// stays inside the tree (SymlinkStaysInside) is carried as a link, whatever
// it points to; any other is carried as the regular file it points to. A
// file that the tree holds under several names is carried once, its other
// names as hard links to the first. Every entry but "." and hard links is
// followed by a times record with its modification time, a directory's
// after everything inside it. Classic walks carry every link as the file it
// points to and no times.
//
// Raises a PackError naming the path for a missing or non-directory appDir,
// an unreadable directory, a fifo, socket or device file, or a symbolic link
// that is carried as its target and dangles or points to a directory. An
// entry whose relative path an exclude pattern matches is left out with
// everything below it (before it is looked at, so an excluded dangling link
// is no error). Directories are stored with at least the owner's read,
// write and search bits: the launcher could not create their contents
// otherwise.
std::vector<AppEntry> WalkAppTree(std::string const& appDir, TreeOptions const& options = {});
