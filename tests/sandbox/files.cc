/*
 * Filesystem helpers for sandbox tests. Inspect, Exists, RemoveTree and SnapshotTree use lstat, so
 * a symbolic link is reported or removed as itself, never followed. ListDir is ListDirInReadOrder
 * sorted by name, which makes RemoveTree and SnapshotTree visit entries in a fixed order.
 * SnapshotTree renders a whole tree as text so that two states can be compared as strings.
 * Failures throw std::system_error whose message names the call and path.
 */
#include "sandbox/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "support/unique_fd.h"

namespace nestbox::sandbox {

namespace {

[[noreturn]] void Fail(int savedErrno, std::string const& what) {
  throw std::system_error(savedErrno, std::generic_category(), what);
}

}  // namespace

// type holds only the S_IFMT bits of st_mode, so it can be compared directly with the file type
// constants.
bool FileInfo::IsDirectory() const { return type == S_IFDIR; }
bool FileInfo::IsRegular() const { return type == S_IFREG; }

std::optional<FileInfo> Inspect(std::string const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int const savedErrno = errno;
    // A missing path, or a path component that is not a directory, counts as absent; any other
    // lstat failure throws.
    if (savedErrno == ENOENT || savedErrno == ENOTDIR) return std::nullopt;
    Fail(savedErrno, "lstat " + path);
  }
  FileInfo info;
  info.type = st.st_mode & S_IFMT;
  info.permissions = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.size = st.st_size;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

bool Exists(std::string const& path) { return Inspect(path).has_value(); }

std::vector<std::string> ListDirInReadOrder(std::string const& path) {
  DirStream dir(::opendir(path.c_str()));
  if (dir.get() == nullptr) Fail(errno, "opendir " + path);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end of the stream and on error, and only errno tells the
    // two apart, so it must be cleared before each call.
    errno = 0;
    dirent const* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) Fail(errno, "readdir " + path);
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> ListDir(std::string const& path) {
  std::vector<std::string> names = ListDirInReadOrder(path);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns true when the path was already absent. A non-directory, including a symbolic link, is
// unlinked; a directory is first set to 0700 so that it can be listed and emptied.
bool RemoveTree(std::string const& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  if (!S_ISDIR(status.st_mode)) return ::unlink(path.c_str()) == 0;
  // A failure shows in the end, when the directory cannot go.
  (void)::chmod(path.c_str(), 0700);
  std::vector<std::string> names;
  try {
    // A listing failure is swallowed; the directory then stays non-empty, and rmdir reports the
    // failure.
    names = ListDir(path);
  } catch (std::system_error const&) {
  }
  for (std::string const& name : names) RemoveTree(path + "/" + name);
  return ::rmdir(path.c_str()) == 0;
}

namespace {

// Writes one line per entry: the relative path (or "." for the root), then mode, uid, link count,
// inode and size. Regular files add their contents, links add their target, and directories are
// followed by their children in sorted order.
void SnapshotInto(std::string const& root, std::string const& relative, std::ostringstream& out) {
  std::string const path = relative.empty() ? root : root + "/" + relative;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return;
  char line[192];
  std::snprintf(line, sizeof line, " mode=%o uid=%u links=%lu ino=%llu size=%lld",
                static_cast<unsigned>(status.st_mode), static_cast<unsigned>(status.st_uid),
                static_cast<unsigned long>(status.st_nlink),
                static_cast<unsigned long long>(status.st_ino),
                static_cast<long long>(status.st_size));
  out << (relative.empty() ? "." : relative) << line;
  if (S_ISREG(status.st_mode)) {
    std::string data;
    try {
      data = ReadFile(path);
    } catch (std::system_error const& error) {
      data = error.what();  // unreadable is a state of its own
    }
    out << " data=[" << data << "]";
  }
  if (S_ISLNK(status.st_mode)) {
    char target[4096] = {};
    // The buffer is zeroed and readlink is given one byte less than its size, so the target string
    // always stays terminated.
    if (::readlink(path.c_str(), target, sizeof target - 1) < 0) target[0] = '\0';
    out << " ->" << target;
  }
  out << '\n';
  if (S_ISDIR(status.st_mode)) {
    std::vector<std::string> names;
    try {
      names = ListDir(path);
    } catch (std::system_error const&) {
      out << "  (unreadable)\n";
    }
    for (std::string const& name : names) {
      SnapshotInto(root, relative.empty() ? name : relative + "/" + name, out);
    }
  }
}

}  // namespace

std::string SnapshotTree(std::string const& root) {
  std::ostringstream out;
  SnapshotInto(root, "", out);
  return out.str();
}

std::string ReadFile(std::string const& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) Fail(errno, "open " + path);
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, "read " + path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

void WriteFile(std::string const& path, std::string const& content,
               mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     mode));
  if (!fd) Fail(errno, "open " + path);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t const n = ::write(fd.get(), content.data() + written,
                              content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, "write " + path);
    }
    written += static_cast<size_t>(n);
  }
  // The mode given to open applies only when the file is created, and it is masked by the umask,
  // so fchmod sets the exact mode on new and existing files alike.
  if (::fchmod(fd.get(), mode) != 0) Fail(errno, "fchmod " + path);
}

void MakeDirs(std::string const& path, mode_t mode) {
  // Starting the search at index 1 skips a leading slash. For "/a/b", the prefixes are "/a", then
  // the whole path once find returns npos. Each created directory is chmodded to undo the umask;
  // directories that already exist keep their mode.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string const prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (::chmod(prefix.c_str(), mode) != 0) Fail(errno, "chmod " + prefix);
    } else if (errno != EEXIST) {
      Fail(errno, "mkdir " + prefix);
    }
    if (slash == std::string::npos) break;
  }
}

}  // namespace nestbox::sandbox
