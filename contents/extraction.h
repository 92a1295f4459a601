#pragma once

#include <string_view>

#include "contents/contents_reader.h"

// The walk of ExtractedApp::ExtractContents over any stream, with the build
// record of identity: a fresh extraction writes it after the last entry, a
// verification checks it before the first. ExtractedApp::ExtractContents(dirFd,
// verifyOnly) is this walk over the embedded stream with the running
// deliverable's own identity; the overload that takes a reader walks the
// stream alone (nestbox-pack --extract writes no record).
void ExtractContentsOfBuild(ContentsReader reader, int dirFd, bool verifyOnly,
                            std::string_view identity);
