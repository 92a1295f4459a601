/*
 * Accepts an entry file the launcher can start. One beginning with "#!" passes at once; anything
 * else must be an ELF executable whose class and machine match this build's target.
 */
#include "pack/entry_check.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pack/elf_dynamic.h"
#include "pack/input_file.h"
#include "pack/pack_error.h"
#include "support/unique_fd.h"

namespace {

bool StartsWithShebang(std::string const& path) {
  UniqueFd const fd = OpenInputFile(path);
  char start[2] = {};
  ssize_t got = 0;
  do {
    got = ::read(fd.get(), start, sizeof start);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int const savedErrno = errno;
    ThrowPackErrno(path, "cannot read", savedErrno);
  }
  // An empty file is refused here, before the ELF test would call it not ELF at all.
  if (got == 0) ThrowPackError(path, "entry executable is an empty file");
  // Only a full two-byte read of "#!" counts; a one-byte file falls through to the ELF test.
  return got == 2 && start[0] == '#' && start[1] == '!';
}

}  // namespace

void CheckEntryFormat(std::string const& entryPath) {
  if (StartsWithShebang(entryPath)) return;
  std::optional<ElfDynamicInfo> const info = ReadElfDynamic(entryPath);
  if (!info) {
    ThrowPackError(entryPath,
                   "entry executable is neither an ELF executable nor a script starting with \"#!\"");
  }
  // A big-endian ELF file reaches here with machine 0 and is refused as one for another machine.
  if (info->elfClass != TargetElfClass() || info->machine != TargetElfMachine()) {
    ThrowPackError(entryPath, "entry executable is an ELF file for another class or machine than "
                              "the target's");
  }
  // A position-independent executable is ET_DYN like a shared library; its
  // program interpreter or its PIE flag tells it from one.
  bool const executable =
      info->type == ET_EXEC || (info->type == ET_DYN && (info->hasInterpreter || info->pie));
  if (!executable) ThrowPackError(entryPath, "entry executable is an ELF file but not an executable");
}
