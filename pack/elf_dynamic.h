#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the dynamic loader looks at in an ELF file: its kind and, for a
// dynamically linked file, the libraries it needs and where it asks for them
// to be searched.
struct ElfDynamicInfo {
  unsigned char elfClass = 0;  // ELFCLASS32 or ELFCLASS64
  std::uint16_t machine = 0;   // EM_*
  std::uint16_t type = 0;      // ET_EXEC, ET_DYN, ...
  bool hasInterpreter = false; // PT_INTERP: a program to be started
  bool pie = false;            // DF_1_PIE: a position-independent program
  std::vector<std::string> needed;
  std::string soname;
  std::optional<std::string> rpath;    // DT_RPATH
  std::optional<std::string> runpath;  // DT_RUNPATH
};

// Reads the headers and the dynamic section of a little-endian ELF file of
// either class. nullopt for a file that is not ELF at all (a script, data);
// a PackError naming the path for one that cannot be read or whose headers
// are truncated or point outside it.
std::optional<ElfDynamicInfo> ReadElfDynamic(std::string const& path);

// The class and machine that deliverables of this build run on.
unsigned char TargetElfClass();
std::uint16_t TargetElfMachine();
