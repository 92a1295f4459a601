#include "contents/parallel_writes.h"

#include <algorithm>
#include <utility>

#include "contents/file_writing.h"
#include "support/usable_processors.h"

namespace {

// A batch is a few milliseconds of calls against some microseconds to hand
// it over; a large file makes one of its own.
constexpr std::size_t FILES_PER_BATCH = 32;
constexpr std::uint64_t BYTES_PER_BATCH = std::uint64_t{4} << 20;
// Creations in one directory take its lock in turn: past a few threads,
// more only wait.
constexpr std::size_t WRITING_THREADS_MAX = 4;

}  // namespace

ParallelWrites::ParallelWrites(int dirFd, Creation creation)
    : dirFd_(dirFd),
      creation_(creation),
      writers_(std::min(UsableProcessors(), WRITING_THREADS_MAX)) {}

bool ParallelWrites::Admits(std::string const& path) const {
  if (pending_.empty()) return true;
  for (std::size_t slash = path.size(); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (pending_.count(path.substr(0, slash)) != 0) return false;
  }
  return true;
}

void ParallelWrites::Add(std::string path, char const* data, std::uint64_t size, mode_t mode,
                         std::optional<timespec> modified) {
  pending_.insert(path);
  batchBytes_ += size;
  batch_.push_back({std::move(path), data, size, mode, modified});
  if (batch_.size() == FILES_PER_BATCH || batchBytes_ >= BYTES_PER_BATCH) HandOver();
}

void ParallelWrites::Drain() {
  pending_.clear();
  if (!handedOver_) {
    // A single batch since the last drain is written here: a tree of few
    // files, or few between its links and directories, starts no thread.
    std::vector<File> const files = std::move(batch_);
    batch_.clear();
    batchBytes_ = 0;
    Write(files);
    return;
  }
  HandOver();
  handedOver_ = false;
  writers_.Drain();
}

void ParallelWrites::Write(std::vector<File> const& files) const {
  for (File const& file : files) {
    WriteFile(dirFd_, file.path, file.data, file.size, file.mode, creation_, file.modified);
  }
}

void ParallelWrites::HandOver() {
  if (batch_.empty()) return;
  writers_.Add([this, files = std::move(batch_)] { Write(files); });
  handedOver_ = true;
  batch_.clear();
  batchBytes_ = 0;
}
