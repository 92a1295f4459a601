#include "pack/deliverable_extraction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "contents/contents_reader.h"
#include "contents/build_record_name.h"
#include "contents/contents_record.h"
#include "contents/extraction.h"
#include "pack/deliverable_contents.h"
#include "pack/deliverable_listing.h"
#include "pack/pack_error.h"
#include "support/unique_fd.h"
#include "workdir/extracted_app.h"

namespace {

// The directory that receives the contents, open, and whether it was made
// for them.
struct Target {
  UniqueFd fd;
  bool created = false;
};

bool IsEmptyDirectory(int dirFd, std::string const& dirPath) {
  // A description of its own: reading it leaves dirFd's position alone.
  UniqueFd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* const rawStream = own ? ::fdopendir(own.get()) : nullptr;
  if (rawStream == nullptr) {
    int const savedErrno = errno;
    ThrowPackErrno(dirPath, "cannot read", savedErrno);
  }
  own.release();  // the stream owns it now
  DirStream const stream(rawStream);
  for (;;) {
    errno = 0;
    dirent const* const entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        int const savedErrno = errno;
        ThrowPackErrno(dirPath, "cannot read", savedErrno);
      }
      return true;
    }
    std::string_view const name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
}

Target OpenTarget(std::string const& dirPath) {
  Target target;
  if (::mkdir(dirPath.c_str(), 0700) == 0) {
    target.created = true;
  } else if (errno != EEXIST) {
    int const savedErrno = errno;
    ThrowPackErrno(dirPath, "cannot create", savedErrno);
  }
  target.fd.reset(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target.fd) {
    int const savedErrno = errno;
    struct stat link {};
    if (::lstat(dirPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      ThrowPackError(dirPath, "is a symbolic link");
    }
    if (savedErrno == ENOTDIR) ThrowPackError(dirPath, "exists and is not a directory");
    ThrowPackErrno(dirPath, "cannot open", savedErrno);
  }
  // Anyone else who can add names to it could plant a fifo, a link or a
  // file of theirs among the entries being written.
  struct stat status {};
  if (::fstat(target.fd.get(), &status) != 0) {
    int const savedErrno = errno;
    ThrowPackErrno(dirPath, "cannot examine", savedErrno);
  }
  if (status.st_uid != ::geteuid()) ThrowPackError(dirPath, "exists and belongs to another user");
  if ((status.st_mode & 022) != 0) {
    ThrowPackError(dirPath, "exists and others can write to it");
  }
  if (!target.created && !IsEmptyDirectory(target.fd.get(), dirPath)) {
    ThrowPackError(dirPath, "exists and is not empty");
  }
  return target;
}

// Takes back what a failed walk wrote. Best effort: the walk's own error is
// the one to report.
void Undo(Target& target, std::string const& dirPath) {
  try {
    ExtractedApp::EraseDirContents(target.fd.get());
  } catch (std::exception const&) {
    return;
  }
  target.fd.reset();
  if (target.created) ::rmdir(dirPath.c_str());
}

// A stream that carries the launcher's own record of a finished extraction
// was not made by this packer; writing it would fake that record.
void RefuseBuildIdRecord(std::string_view stream, std::string const& path) {
  ContentsReader reader(stream.data(), stream.data() + stream.size());
  ContentsRecord record;
  while (ReadContentsRecord(reader, record)) {
    if (record.Path() == BUILD_RECORD_NAME) {
      ThrowPackError(path, std::string("carries a top-level ") + BUILD_RECORD_NAME +
                               ", which only the launcher writes; nothing extracted");
    }
  }
}

}  // namespace

void ExtractDeliverable(std::string const& path, std::string const& targetDir) {
  DeliverableContents const contents(path);
  std::string_view const stream = contents.stream();
  // Refuses a stream that does not parse before anything is written.
  ListStream(stream, contents.entryName(), path);
  RefuseBuildIdRecord(stream, path);

  Target target = OpenTarget(targetDir);
  try {
    ExtractContentsExclusively(ContentsReader(stream.data(), stream.data() + stream.size()),
                               target.fd.get());
  } catch (std::exception const& error) {
    Undo(target, targetDir);
    ThrowPackError(targetDir, error.what());
  }
}
