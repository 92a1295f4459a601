#pragma once

#include "pack/app_tree.h"
#include "pack/byte_sink.h"

// Reads the data of a file entry from its sourcePath into `sink`. A file
// whose size is no longer what the walk saw is refused rather than carried
// half-changed; failures raise a PackError naming the file.
void ReadFileData(AppEntry const& file, ByteSink& sink);
