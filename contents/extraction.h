#pragma once

#include <string_view>

#include "contents/contents_reader.h"

// The walk of ExtractedApp::ExtractContents over any stream, with the build
// record of identity: a fresh extraction writes it after the last entry, a
// verification checks it before the first. ExtractedApp::ExtractContents(dirFd,
// verifyOnly) is this walk over the embedded stream with the running
// deliverable's own identity; the overload that takes a reader walks the
// stream alone (nestbox-pack --extract writes no record).
// How a fresh extraction meets an entry that is there already. The launcher
// writes into a directory that it made private and empty, and replaces what
// an earlier, interrupted write of its own left. A directory of the caller's
// (nestbox-pack --extract) may hold what someone planted: a fifo that would
// block the write, a file open to all that would receive the data, a link.
// There every entry is created exclusively and an existing one is an error.
enum class Creation { REPLACING, EXCLUSIVE };

// The walk of a fresh extraction over the stream alone, every entry created
// exclusively, no record of the build written.
void ExtractContentsExclusively(ContentsReader reader, int dirFd);

void ExtractContentsOfBuild(ContentsReader reader, int dirFd, bool verifyOnly,
                            std::string_view identity);
