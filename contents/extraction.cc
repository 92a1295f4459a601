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
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "contents/beneath.h"
#include "contents/build_identity.h"
#include "contents/build_record.h"
#include "contents/contents_reader.h"
#include "contents/contents_record.h"
#include "contents/embedded_contents.h"
#include "contents/file_writing.h"
#include "contents/link_extraction.h"
#include "contents/packed_data.h"
#include "contents/parallel_writes.h"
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

// "." and the padding names of aligned streams, "." followed by slashes:
// the working directory itself, which is there already.
bool IsTopLevel(std::string const& name) {
  return !name.empty() && name[0] == '.' && name.find_first_not_of('/', 1) == std::string::npos;
}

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

// A stream is data from the deliverable: nothing in it may stand where the
// launcher keeps its own record of the build.
void RefuseBuildRecordName(std::string const& path) {
  if (NamesBuildRecord(path)) throw std::runtime_error("Invalid contents buffer");
}

// The walk of a verification (`verifier`) or of a fresh extraction
// (`writes`, which takes the files whose data lies in place).
void WalkRecords(ContentsReader& reader, int dirFd, EntryVerifier* verifier,
                 ParallelWrites* writes, Creation creation) {
  PackedData packed(verifier ? PackedData::Use::COUNT : PackedData::Use::DECODE);
  ContentsRecord record;
  for (ContentsReader atRecord = reader; ReadContentsRecord(reader, record); atRecord = reader) {
    if (record.kind == RecordKind::BLOCK) {
      packed.AddBlock(record, atRecord);
      continue;
    }
    packed.Settle();
    if (writes && record.kind != RecordKind::FILE) writes->Drain();
    auto const mode = static_cast<mode_t>(record.mode & OWNER_BITS);
    std::string path = record.Path();
    if (record.isDirectory && IsTopLevel(path)) continue;
    RefuseBuildRecordName(path);
    if (!record.IsFile() && !record.isDirectory) {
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
      // Sizes are what is compared: a packed file's blocks stay undecoded.
      verifier->AddFile(std::move(path), record.size);
      if (record.kind == RecordKind::PACKED_FILE) packed.Take(record.size, reader);
    } else if (record.kind == RecordKind::PACKED_FILE) {
      WritePackedFile(dirFd, path, record.size, mode, creation, packed, reader);
    } else {
      if (!writes->Admits(path)) writes->Drain();
      std::optional<timespec> modified = TakeTimeRecordedNext(path, reader);
      writes->Add(std::move(path), record.data, record.size, mode, modified);
    }
  }
  if (writes) writes->Drain();
  packed.Finish();
}

void WriteRecords(ContentsReader& reader, int dirFd, Creation creation) {
  ParallelWrites writes(dirFd, creation);
  try {
    WalkRecords(reader, dirFd, nullptr, &writes, creation);
  } catch (...) {
    // The files before the record that failed are written, as one thread
    // would have; a failure among them comes first.
    writes.Drain();
    throw;
  }
}

void VerifyRecords(ContentsReader& reader, int dirFd) {
  EntryVerifier verifier(dirFd);
  try {
    WalkRecords(reader, dirFd, &verifier, nullptr, Creation::REPLACING);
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
  // Extraction too: the threads that decoded blocks leave their arenas'
  // memory behind.
  TrimmedAfterwards const trimmed;
  if (!verifyOnly) return WriteRecords(reader, dirFd, Creation::REPLACING);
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
  WriteRecords(reader, dirFd, Creation::EXCLUSIVE);
}

void ExtractContentsOfBuild(ContentsReader reader, int dirFd, bool verifyOnly,
                            std::string_view identity) {
  // The record is checked first: a directory of another build fails at once,
  // before a walk over all its entries.
  if (verifyOnly) VerifyBuildRecord(dirFd, identity);
  WalkContents(reader, dirFd, verifyOnly);
  if (!verifyOnly) WriteBuildRecord(dirFd, identity);
}
