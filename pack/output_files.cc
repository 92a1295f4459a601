/*
 * Writes output files so they appear whole or not at all. PendingFile creates a hidden temporary
 * beside the final path, so the later rename stays in one directory, and registers it with
 * scratch_cleanup for removal. Write appends through WriteFully. Commit sets the mode, closes the
 * file, renames it over the final path and ends the registration. A PendingFile destroyed
 * uncommitted unlinks its temporary and keeps errno unchanged.
 */
#include "pack/output_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "pack/pack_error.h"
#include "support/paths.h"

namespace {

std::string TemporaryTemplate(std::string const& besidePath, char const* tag) {
  // For example, "out/app" with ".tmp-" gives "out/.app.tmp-XXXXXX"; mkostemp replaces the six
  // X's.
  return DirectoryOf(besidePath) + "/." + GetName(besidePath) + tag + "XXXXXX";
}

mode_t NewFileMode(mode_t mode) {
  // The umask can only be read by setting it, so it is set to 0 and restored at once; mode 0777
  // under mask 022 gives 0755.
  mode_t const mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

}  // namespace

std::string DirectoryOf(std::string const& path) {
  std::size_t const slash = path.rfind('/');
  // For example, "app" gives ".", "/app" gives "/" and "a/b/c" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void WriteFully(int fd, std::string_view bytes, std::string const& path) {
  while (!bytes.empty()) {
    ssize_t const written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      int const savedErrno = errno;
      if (savedErrno == EINTR) continue;
      ThrowPackErrno(path, "cannot write", savedErrno);
    }
    // A write that makes no progress on a non-empty buffer would otherwise loop forever.
    if (written == 0) ThrowPackError(path, "cannot write: no progress");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string AbsolutePath(std::string const& path) {
  if (!path.empty() && path[0] == '/') return path;
  // getcwd with a null buffer and size 0 allocates a buffer, which the unique_ptr frees.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    int const savedErrno = errno;
    ThrowPackErrno(".", "cannot get the current directory", savedErrno);
  }
  return std::string(cwd.get()) + "/" + path;
}

PendingFile::PendingFile(std::string finalPath) : finalPath_(std::move(finalPath)) {
  std::string name = TemporaryTemplate(finalPath_, ".tmp-");
  // Signals wait until the new file is registered for removal.
  scratch_cleanup::SignalsBlocked const blocked;
  // O_CLOEXEC keeps the descriptor out of child processes.
  fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd_) {
    int const savedErrno = errno;
    ThrowPackErrno(finalPath_, "cannot create", savedErrno);
  }
  tempPath_ = std::move(name);
  // From here until Commit, the temporary stays registered for removal.
  registration_.emplace(tempPath_);
}

PendingFile::~PendingFile() {
  if (!committed_) {
    // errno is saved so that cleanup during unwinding leaves unchanged the value a caller may
    // still read.
    int const savedErrno = errno;
    fd_.reset();
    ::unlink(tempPath_.c_str());
    errno = savedErrno;
  }
}

void PendingFile::Write(std::string_view bytes) { WriteFully(fd_.get(), bytes, finalPath_); }

void PendingFile::Commit(mode_t mode) {
  // The mode is set through the descriptor before the rename, so the file appears under its final
  // name already carrying that mode.
  if (::fchmod(fd_.get(), NewFileMode(mode)) != 0) {
    int const savedErrno = errno;
    ThrowPackErrno(finalPath_, "cannot set mode", savedErrno);
  }
  // close reports errors of delayed writes (e.g. on NFS), so it is checked
  // here rather than left to the owner.
  if (::close(fd_.release()) != 0) {
    int const savedErrno = errno;
    ThrowPackErrno(finalPath_, "cannot write", savedErrno);
  }
  // rename replaces any file already at finalPath in one step; both names lie in the same
  // directory.
  if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
    int const savedErrno = errno;
    ThrowPackErrno(finalPath_, "cannot create", savedErrno);
  }
  // committed_ is set only after every step has succeeded, so a throw above leaves the destructor
  // to remove the temporary.
  committed_ = true;
  // The temporary name no longer exists, so its registration ends here.
  registration_.reset();
}
