#include "contents/extraction.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "contents/beneath.h"
#include "contents/build_identity.h"
#include "contents/build_record.h"
#include "contents/contents_reader.h"
#include "contents/contents_record.h"
#include "contents/embedded_contents.h"
#include "contents/file_copy.h"
#include "contents/link_extraction.h"
#include "contents/verification.h"
#include "support/system_error.h"
#include "support/unique_fd.h"
#include "support/write_all.h"
#include "workdir/extracted_app.h"

namespace {

// Only the owner's bits of a stored mode take effect: extracted entries stay
// private to the user, which is what verification of a reused directory
// demands.
constexpr std::uint32_t OWNER_BITS = 0700;

// Each write is at most this large, and the pages of the image that it copies
// from are mapped just before it (MapSourcePages). With the pages mapped,
// writes of 1 MiB, 4 MiB or a whole file all run at the copy limit (bench/);
// without, 1 MiB was the best size tried and a whole multi-megabyte file
// takes twice as long, so 1 MiB also keeps kernels that cannot map ahead fast.
constexpr std::uint64_t WRITE_CHUNK = std::uint64_t{1} << 20;

// Below this a piece is mapped by the copy's first fault anyway, and the extra
// call would cost more than it saves.
constexpr std::uint64_t MAP_AHEAD_MIN = std::uint64_t{64} << 10;

bool IsTopLevel(std::string const& name) { return name == "."; }

void CreateDirectory(int dirFd, std::string const& name, mode_t mode, Creation creation) {
  // Each record makes one level. The parent is opened beneath the working
  // directory without following links, then the last component is made in it.
  std::string path = BeneathPath(name);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto const slash = path.rfind('/');
  UniqueFd parent;
  int parentFd = dirFd;
  std::string leaf = path;
  int savedErrno = 0;
  if (slash != std::string::npos) {
    parent.reset(OpenBeneath(dirFd, path.substr(0, slash),
                             O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) savedErrno = errno;
    parentFd = parent.get();
    leaf = path.substr(slash + 1);
  }
  if (savedErrno == 0) {
    if (::mkdirat(parentFd, leaf.c_str(), mode) == 0) return;
    if (errno == EEXIST && creation == Creation::REPLACING) return;
    savedErrno = errno;
  }
  char message[1024];
  std::snprintf(message, sizeof message, "Failed to create directory: '%s'",
                name.c_str());
  ThrowSystemError(savedErrno, message);
}

// A write from pages of the image that are not mapped yet copies until it
// faults, maps a small window and goes on in ever smaller steps, down to one
// page. Mapped beforehand in one call, the same pages are copied in large
// steps. Only speed depends on it, so a refusal (a kernel before 5.14) is
// ignored, and errno stays as it was for the write that follows.
void MapSourcePages(char const* data, std::uint64_t size) {
  static std::uintptr_t const pageMask =
      static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1;
  auto const begin = reinterpret_cast<std::uintptr_t>(data) & ~pageMask;
  auto const end =
      (reinterpret_cast<std::uintptr_t>(data) + size + pageMask) & ~pageMask;
  int const savedErrno = errno;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
  errno = savedErrno;
}

void WriteFile(int dirFd, std::string const& path, char const* data,
               std::uint64_t size, mode_t mode, Creation creation) {
  int const replaceOrNot = creation == Creation::EXCLUSIVE ? O_EXCL : O_TRUNC;
  UniqueFd file(OpenBeneath(dirFd, path,
                            O_WRONLY | O_CREAT | replaceOrNot | O_NOFOLLOW | O_CLOEXEC,
                            mode));
  if (!file) ThrowSystemError("Failed to open file");
  for (std::uint64_t written = CopyFromLauncherFile(file.get(), data, size); written < size;) {
    auto const chunk = std::min(size - written, WRITE_CHUNK);
    if (chunk >= MAP_AHEAD_MIN) MapSourcePages(data + written, chunk);
    if (!WriteAll(file.get(), data + written, chunk)) {
      int const savedErrno = errno;
      file.reset();
      ThrowSystemError(savedErrno, "Failed to write to file");
    }
    written += chunk;
  }
  if (::close(file.release()) != 0) ThrowSystemError("Failed to close file");
}

// A stream is data from the deliverable: nothing in it may stand where the
// launcher keeps its own record of the build.
void RefuseBuildRecordName(std::string const& path) {
  if (NamesBuildRecord(path)) throw std::runtime_error("Invalid contents buffer");
}

void WalkRecords(ContentsReader& reader, int dirFd, EntryVerifier* verifier,
                 Creation creation = Creation::REPLACING) {
  ContentsRecord record;
  while (ReadContentsRecord(reader, record)) {
    auto const mode = static_cast<mode_t>(record.mode & OWNER_BITS);
    std::string path = record.Path();
    if (record.isDirectory && IsTopLevel(path)) continue;
    RefuseBuildRecordName(path);
    if (record.kind != RecordKind::FILE && !record.isDirectory) {
      if (!verifier) {
        WriteLinkOrTimes(dirFd, record);
      } else if (record.kind != RecordKind::TIMES) {  // an application may touch its files
        verifier->VerifyLink(record);
      }
    } else if (record.isDirectory) {
      if (verifier) {
        verifier->VerifyDirectory(path);
      } else {
        CreateDirectory(dirFd, path, mode, creation);
      }
    } else if (verifier) {
      verifier->AddFile(std::move(path), record.size);
    } else {
      WriteFile(dirFd, path, record.data, record.size, mode, creation);
    }
  }
}

void VerifyRecords(ContentsReader& reader, int dirFd) {
  EntryVerifier verifier(dirFd);
  try {
    WalkRecords(reader, dirFd, &verifier);
  } catch (...) {
    // Files before the record that failed may still be in their checks; a
    // mismatch among them comes first.
    verifier.Finish();
    throw;
  }
  verifier.Finish();
  verifier.FinishHardLinks();
}

// The launcher lives as long as the application: the paths of a large tree's
// checks (about a megabyte for 10,000 files) go back to the system rather
// than stay in the allocator's free lists, whatever the verdict.
struct TrimmedAfterwards {
  ~TrimmedAfterwards() { ::malloc_trim(0); }
};

void WalkContents(ContentsReader reader, int dirFd, bool verifyOnly) {
  if (!verifyOnly) return WalkRecords(reader, dirFd, nullptr);
  TrimmedAfterwards const trimmed;
  VerifyRecords(reader, dirFd);
}

}  // namespace

void ExtractedApp::ExtractContents(int dirFd, bool verifyOnly) {
  ExtractContentsOfBuild(ContentsReader(EmbeddedStreamBegin(), EmbeddedStreamEnd()),
                         dirFd, verifyOnly, OwnBuildIdentity());
}

void ExtractedApp::ExtractContents(ContentsReader reader, int dirFd,
                                   bool verifyOnly) {
  WalkContents(reader, dirFd, verifyOnly);
}

void ExtractContentsExclusively(ContentsReader reader, int dirFd) {
  WalkRecords(reader, dirFd, nullptr, Creation::EXCLUSIVE);
}

void ExtractContentsOfBuild(ContentsReader reader, int dirFd, bool verifyOnly,
                            std::string_view identity) {
  // The record is checked first: a directory of another build fails at once,
  // before a walk over all its entries.
  if (verifyOnly) VerifyBuildRecord(dirFd, identity);
  WalkContents(reader, dirFd, verifyOnly);
  if (!verifyOnly) WriteBuildRecord(dirFd, identity);
}
