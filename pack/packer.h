#pragma once

#include <string>
#include <vector>

#include "pack/app_tree.h"
#include "pack/library_collection.h"

struct PackOptions {
  // Which entries the walk leaves out, whether it writes links and times.
  TreeOptions tree;
  LibraryOptions libraries;
  // Pad the stream so that every file of ALIGNED_FILE_MIN bytes or more
  // starts at a multiple of DATA_ALIGNMENT in the deliverable file.
  bool align = false;
  // zstd's level for compressed file data (pack/block_compressor.h); 0 for
  // data stored as it is.
  int compressionLevel = 0;
  // Settings records of the entry (pack/entry_settings.h), put after ".".
  std::vector<AppEntry> settings;
};

// The entries of appDir in stream order, checked for what a deliverable
// needs: entryName is a relative path without ".", ".." or empty components
// that names a carried regular file (or a link to one) with the owner's
// execute bit, and that is an executable for the target, no top-level entry takes the launcher's
// own file name, and the stream stays within MAX_STREAM_SIZE. With library
// collection, the libraries found are appended as top-level files; with
// alignment, padding records go in front of the large files. Raises a
// PackError otherwise.
std::vector<AppEntry> CollectApplication(std::string const& appDir, std::string const& entryName,
                                         PackOptions const& options);

// Prints what --print-libs shows; true when no needed library is missing.
bool PrintLibraries(std::string const& appDir, std::string const& entryName,
                    PackOptions const& options);

// Packs appDir into a new deliverable at outputPath whose entry executable
// is entryName, written from the ready launcher beside this tool. The
// output appears whole or not at all. Unless depfilePath is empty, also
// writes a depfile naming every packed file and directory and the launcher.
void PackDeliverable(std::string const& appDir, std::string const& entryName,
                     std::string const& outputPath, std::string const& depfilePath,
                     PackOptions const& options);

// The contents as an assembler file for linking by hand with the launcher
// library of a nestbox build tree: writes asmPath, the stream beside it at
// asmPath + ".stream" and, unless depfilePath is empty, a depfile naming
// every packed file and directory.
void EmitContentsAssembly(std::string const& appDir, std::string const& entryName,
                          std::string const& asmPath, std::string const& depfilePath,
                          PackOptions const& options);
