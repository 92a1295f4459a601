#pragma once

#include <string>

// The entry executable's path: the working directory, "/" and the name at
// the end of the contents stream (the slash is always added).
void BuildBinPath(std::string const& dirPath, std::string& binPath);

struct EntryOutcome {
  int status;  // the child's exit status, 0 to 255
  // The exec itself was refused with EACCES (a file system mounted noexec,
  // say): the status is then 253 and another parent directory may do.
  bool execRefused;
};

// Runs the entry executable from the working directory as a child with the
// launcher's arguments 1..argc-1, forwards signals to it (child_process.h)
// and returns how it ended. A failed exec ends the child with 253 for EACCES
// and 254 otherwise; only the refusal sets execRefused, so a program that
// exits with 253 itself is told apart.
EntryOutcome ExecEntrypoint(std::string const& dirPath, int argc, char** argv);
