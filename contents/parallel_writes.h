#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "contents/extraction.h"
#include "contents/parallel_checks.h"

// Writes the files of a fresh extraction on several threads, a tree of many
// small files being mostly calls that wait on the file system. The walk
// hands over each file whose data lies in place, in stream order, and
// drains before every other record: a link, a time of a directory, a
// directory, anything that may depend on the files before it. A file that
// names one already handed over, or lies below one, drains first too. So
// what the walk writes, and which failure it reports (the first in stream
// order), is what one thread would have.
class ParallelWrites {
 public:
  ParallelWrites(int dirFd, Creation creation);

  // Whether a file at `path` may be written beside those handed over since
  // the last drain.
  bool Admits(std::string const& path) const;
  void Add(std::string path, char const* data, std::uint64_t size, mode_t mode,
           std::optional<timespec> modified);
  // Waits until every file handed over is written; raises the first failure.
  void Drain();

 private:
  struct File {
    std::string path;
    char const* data;
    std::uint64_t size;
    mode_t mode;
    std::optional<timespec> modified;
  };

  void HandOver();
  void Write(std::vector<File> const& files) const;

  int const dirFd_;
  Creation const creation_;
  std::vector<File> batch_;
  std::uint64_t batchBytes_ = 0;
  bool handedOver_ = false;  // a batch went to the threads since the last drain
  std::unordered_set<std::string> pending_;
  ParallelChecks writers_;
};
