#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/little_endian.h"

// Fields of a 64-bit little-endian ELF image held in memory, read and
// written with a bounds test each: an offset that does not fit raises a
// PackError naming `path` and `what` the image is.
class ElfFields {
 public:
  ElfFields(std::string& image, std::string const& path, std::string_view what)
      : image_(image), path_(path), what_(what) {}

  template <typename T>
  T Get(std::uint64_t offset) const {
    Check(offset, sizeof(T));
    return LoadLittleEndian<T>(image_.data() + offset);
  }

  template <typename T>
  void Set(std::uint64_t offset, T value) {
    Check(offset, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      image_[offset + i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
    }
  }

  // Raises unless [offset, offset + size) lies inside the image.
  void Check(std::uint64_t offset, std::uint64_t size) const;

 private:
  std::string& image_;
  std::string const& path_;
  std::string_view what_;
};
