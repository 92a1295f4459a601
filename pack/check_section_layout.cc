/*
 * Plans and builds the file tail that adds the record table section behind a launcher image.
 * PlanCheckSection reads the section headers through ElfFields and checks that they are the
 * image's last bytes and can take one more. It then places the rewritten name table, the grown
 * header table and the record table as offsets relative to the moved tail. TailWithCheckSection
 * follows that plan: it keeps the tail up to the name table, appends the new names, copies the old
 * headers to the aligned new table, leaves a zeroed slot for the new header and patches it and the
 * name table's header.
 */
#include "pack/check_section_layout.h"

#include <elf.h>

#include <algorithm>
#include <cstddef>

#include "pack/check_table.h"
#include "pack/elf_fields.h"
#include "pack/pack_error.h"

namespace {

constexpr char WHAT[] = "cannot add the record table";

// Example: RoundUp(13, 8) gives 16, RoundUp(16, 8) stays 16; alignment must not be zero.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

CheckSectionPlan PlanCheckSection(ReadyLauncher const& launcher, std::string const& outputPath) {
  std::string image = launcher.image;
  ElfFields const elf(image, outputPath, WHAT);
  // The new headers replace the old ones at the very end, so nothing may follow the old table.
  if (launcher.sectionTableOffset + launcher.sectionCount * sizeof(Elf64_Shdr) != image.size()) {
    ThrowPackError(outputPath,
                   std::string(WHAT) + ": the launcher's section headers are not its last bytes");
  }
  // Counts from SHN_LORESERVE up would need ELF's extended section numbering; the +1 is the header
  // being added.
  if (launcher.sectionCount + 1 >= SHN_LORESERVE) {
    ThrowPackError(outputPath, std::string(WHAT) + ": the launcher has too many sections");
  }
  CheckSectionPlan plan;
  plan.namesIndex = elf.Get<Elf64_Half>(offsetof(Elf64_Ehdr, e_shstrndx));
  auto const header = [&](std::uint64_t index) {
    return launcher.sectionTableOffset + index * sizeof(Elf64_Shdr);
  };
  std::uint64_t const namesHeader = header(plan.namesIndex);
  std::uint64_t const namesOffset =
      elf.Get<Elf64_Off>(namesHeader + offsetof(Elf64_Shdr, sh_offset));
  std::uint64_t const namesSize = elf.Get<Elf64_Xword>(namesHeader + offsetof(Elf64_Shdr, sh_size));
  elf.Check(namesOffset, namesSize);
  // The name table is rewritten from the moved tail, so it has to lie inside it.
  if (namesOffset < launcher.tailOffset()) {
    ThrowPackError(outputPath, std::string(WHAT) + ": the section names lie before .nestbox");
  }
  std::uint64_t dataEnd = 0;
  // Index 0 is the null section. Sections before the tail and SHT_NOBITS sections have no bytes in
  // the tail; dataEnd is the end of the farthest one that does.
  for (std::uint64_t index = 1; index < launcher.sectionCount; ++index) {
    std::uint64_t const offset =
        elf.Get<Elf64_Off>(header(index) + offsetof(Elf64_Shdr, sh_offset));
    if (offset < launcher.tailOffset() ||
        elf.Get<Elf64_Word>(header(index) + offsetof(Elf64_Shdr, sh_type)) == SHT_NOBITS) {
      continue;
    }
    dataEnd = std::max(
        dataEnd, offset + elf.Get<Elf64_Xword>(header(index) + offsetof(Elf64_Shdr, sh_size)));
  }
  // The name table is usually the last section: it is then rewritten in
  // its place, else behind the others and the old one left unnamed.
  std::uint64_t const kept =
      namesOffset + namesSize == dataEnd ? namesOffset : launcher.sectionTableOffset;
  // Example: tailOffset 1000, names at 1200 with 50 bytes and dataEnd 1250 give keptTail 200; were
  // the names not last, everything up to the old header table would be kept.
  plan.keptTail = kept - launcher.tailOffset();
  plan.names = launcher.image.substr(namesOffset, namesSize);
  // The new name starts where the old table ended.
  plan.checkNameOffset = static_cast<std::uint32_t>(plan.names.size());
  plan.names += CHECK_SECTION;
  plan.names += '\0';
  // Example: keptTail 200 and 64 bytes of names put the table at 264; 265 would round up to 272.
  plan.sectionTable = RoundUp(plan.keptTail + plan.names.size(), alignof(Elf64_Shdr));
  // Room for every old header plus the new one, each sizeof(Elf64_Shdr) bytes.
  plan.checkSection = plan.sectionTable + (launcher.sectionCount + 1) * sizeof(Elf64_Shdr);
  return plan;
}

std::string TailWithCheckSection(std::string const& movedTail, ReadyLauncher const& launcher,
                                 CheckSectionPlan const& plan, std::uint64_t tailOffset,
                                 std::uint64_t checkSize, std::string const& outputPath) {
  std::uint64_t const oldTable = launcher.sectionTableOffset - launcher.tailOffset();
  // movedTail already carries the writer's fixes; only the part before the old name table is kept.
  std::string tail = movedTail.substr(0, plan.keptTail) + plan.names;
  tail.resize(plan.sectionTable, '\0');
  tail += movedTail.substr(oldTable, launcher.sectionCount * sizeof(Elf64_Shdr));
  // The new header's slot starts zeroed, so its fields not set below (flags, link, address and
  // others) stay zero.
  tail.resize(plan.checkSection, '\0');

  ElfFields elf(tail, outputPath, WHAT);
  std::uint64_t const namesHeader = plan.sectionTable + plan.namesIndex * sizeof(Elf64_Shdr);
  // Plan offsets are relative to the tail; headers need file offsets, hence tailOffset is added.
  elf.Set<Elf64_Off>(namesHeader + offsetof(Elf64_Shdr, sh_offset), tailOffset + plan.keptTail);
  elf.Set<Elf64_Xword>(namesHeader + offsetof(Elf64_Shdr, sh_size), plan.names.size());

  std::uint64_t const checkHeader = plan.sectionTable + launcher.sectionCount * sizeof(Elf64_Shdr);
  elf.Set<Elf64_Word>(checkHeader + offsetof(Elf64_Shdr, sh_name), plan.checkNameOffset);
  elf.Set<Elf64_Word>(checkHeader + offsetof(Elf64_Shdr, sh_type), SHT_PROGBITS);
  elf.Set<Elf64_Off>(checkHeader + offsetof(Elf64_Shdr, sh_offset), tailOffset + plan.checkSection);
  elf.Set<Elf64_Xword>(checkHeader + offsetof(Elf64_Shdr, sh_size), checkSize);
  elf.Set<Elf64_Xword>(checkHeader + offsetof(Elf64_Shdr, sh_addralign), 1);
  return tail;
}
