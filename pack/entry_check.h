#pragma once

#include <string>

// Refuses, with a PackError naming the path, an entry file that the launcher
// could not start on the target: an empty file, a truncated ELF file, an ELF
// file that is not an executable of the target's class and machine, or
// anything that is neither ELF nor a script starting with "#!".
void CheckEntryFormat(std::string const& entryPath);
