#pragma once

#include <string>

// Refuses, before anything is written, an output path that would harm the
// input or break the deliverable:
// - a file name holding ':', ';' or '$' (the launcher derives its working
//   directory and library path from its own name, and the loader splits or
//   expands those characters): UsageError;
// - a path inside appDir, appDir itself or one of its files, also through
//   symbolic links: UsageError;
// - a directory that does not exist or is no directory: PackError.
void CheckOutputPath(std::string const& outputPath, std::string const& appDir);
