#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pack/app_tree.h"

// File systems that share blocks between files (XFS, btrfs) can only do so
// for data that starts on a block boundary in both files. With this much
// alignment in the deliverable file, the launcher can hand such files to
// copy_file_range and have their blocks shared instead of copied.
inline constexpr std::uint64_t DATA_ALIGNMENT = 4096;

// Files smaller than this are not aligned: they fit in one block, so there
// is nothing to share that would be worth the padding.
inline constexpr std::uint64_t ALIGNED_FILE_MIN = DATA_ALIGNMENT;

// A padding record is a directory record whose name is "." followed by
// slashes: it resolves to the working directory itself, so creating it
// changes nothing and verifying it checks the working directory again.
// Longest name of one record: a path must fit in PATH_MAX with its NUL.
inline constexpr std::size_t MAX_PADDING_NAME = 4095;

bool IsPaddingName(std::string_view name);

// The entries with padding directory records put in front of every file of
// ALIGNED_FILE_MIN bytes or more, so that its data starts at a multiple of
// DATA_ALIGNMENT once the stream's first byte lies at streamFileOffset of
// the deliverable file. The other entries keep their order. Each padded
// file costs less than DATA_ALIGNMENT plus one smallest record: a gap of 1
// to 10 bytes cannot hold a record and takes one more block.
std::vector<AppEntry> WithAlignmentPadding(std::vector<AppEntry> const& entries,
                                           std::uint64_t streamFileOffset);
