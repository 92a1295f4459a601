#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/app_tree.h"
#include "pack/block_compressor.h"

// The largest contents stream that goes into a deliverable. The stream and
// the entry name share one read-only section that code reaches with 32-bit
// PC-relative offsets (x86-64 small code model), so the section, and with
// it everything linked behind it, must stay well inside 2 GiB.
inline constexpr std::uint64_t MAX_STREAM_SIZE = 2'000'000'000;

// Exact number of bytes that WriteStream writes for these entries and
// blocks (saturating at UINT64_MAX).
std::uint64_t StreamSize(std::vector<AppEntry> const& entries,
                         std::vector<CompressedBlock> const* blocks = nullptr);

// Writes the records end to end, in the grammar of contents/contents_record.h.
// File data is read from each entry's sourcePath (pack/file_data.h); or,
// given the blocks that CompressFileData made of the same entries, files
// are written as packed records with the blocks among them. Failures raise
// a PackError naming the file read or outputPath.
void WriteStream(std::vector<AppEntry> const& entries, std::vector<CompressedBlock> const* blocks,
                 int outputFd, std::string const& outputPath);
