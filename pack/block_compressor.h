#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/app_tree.h"

// How much file data one block holds before it is compressed: the files of
// a block share their compression context, so small files compress almost
// as well as in one solid archive (4 MiB blocks came within 5 % of a single
// zstd stream on a Python tree, 1 MiB blocks within 10 %), while a launcher
// decodes several blocks at once and holds only a few in memory.
inline constexpr std::uint64_t PACKED_BLOCK_SIZE = std::uint64_t{4} << 20;

// zstd's own range of levels, and the one --compress uses when given none:
// deliverables are packed once and downloaded many times.
inline constexpr int MIN_COMPRESSION_LEVEL = 1;
inline constexpr int MAX_COMPRESSION_LEVEL = 19;
inline constexpr int DEFAULT_COMPRESSION_LEVEL = 19;

// One zstd frame that states its decoded size and carries its checksum.
struct CompressedBlock {
  std::string frame;
  std::uint64_t originalSize = 0;
};

// The data of every file entry, in order and end to end, cut into blocks of
// PACKED_BLOCK_SIZE bytes (the last one shorter), each compressed at
// `level`, on as many threads as there are processors. Failures raise a
// PackError naming the file read.
std::vector<CompressedBlock> CompressFileData(std::vector<AppEntry> const& entries, int level);
