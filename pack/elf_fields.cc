/*
 * Bounds test behind every ElfFields Get and Set, written so that offset plus size cannot
 * overflow.
 */
#include "pack/elf_fields.h"

#include "pack/pack_error.h"

void ElfFields::Check(std::uint64_t offset, std::uint64_t size) const {
  if (offset > image_.size() || size > image_.size() - offset) {
    ThrowPackError(path_, std::string(what_) + ": ELF headers lie outside the file");
  }
}
