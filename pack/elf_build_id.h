#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Where the descriptor of the first GNU build-id note of a 64-bit
// little-endian ELF image lies, found through its program headers, as the
// loader and the launcher find it. nullopt when there is none, or when a
// header or note needed to find it does not fit in the image: a damaged
// file is read without trusting any of its fields.
std::optional<FileRange> FindBuildIdInImage(std::string_view image);
