#pragma once

#include <sys/stat.h>

#include <string>

#include "support/unique_fd.h"

// A file the packer reads, open read-only and close-on-exec; a fifo does not
// block the open and a terminal does not become the controlling one.
// Raises a PackError naming path ("cannot open").
UniqueFd OpenInputFile(std::string const& path);

// The same, with its status. Raises a PackError naming path ("cannot open",
// "cannot examine").
struct InputFile {
  UniqueFd fd;
  struct stat status {};
};
InputFile OpenExaminedInputFile(std::string const& path);
