#pragma once

#include <cstddef>

// Where file data is read into, in place: Reserve offers room for up to
// `wanted` bytes (fewer when less is free, never none), Commit says how many
// of the `reserved` were filled.
class ByteSink {
 public:
  virtual char* Reserve(std::size_t& wanted) = 0;
  virtual void Commit(std::size_t reserved, std::size_t filled) = 0;

 protected:
  ~ByteSink() = default;
};
