/*
 * Builds a deliverable by splicing a grown contents section into a ready launcher.
 * LayOutDeliverable computes the section's new size and how far the launcher's tail must move.
 * Head and Tail make patched copies of the launcher bytes before and after that section.
 * WriteDeliverable writes head, contents header, stream, entry name, zero padding and tail in file
 * order while a GrowingFileDigest follows the writes; once the file size is known, the digest goes
 * over the zeroed build-id descriptor with pwrite. With a record table, the written stream is
 * mapped back to collect per-record checks, and the table, which also holds digests of the outside
 * parts, is appended to the tail.
 */
#include "pack/deliverable_writer.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "contents/embedded_contents.h"
#include "pack/check_section_layout.h"
#include "pack/check_table.h"
#include "pack/elf_fields.h"
#include "pack/growing_file_digest.h"
#include "pack/mapped_file.h"
#include "pack/output_files.h"
#include "pack/pack_error.h"
#include "pack/record_walk.h"

namespace {

// Passed to ElfFields as the wording of its errors.
constexpr char WHAT[] = "cannot write the deliverable";

// Returns the current file offset, used to check the stream's length and to size the padding
// before the tail. An lseek failure becomes a PackError carrying errno.
std::uint64_t Position(int fd, std::string const& outputPath) {
  off_t const position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) {
    // errno is saved before any other call can overwrite it.
    int const savedErrno = errno;
    ThrowPackErrno(outputPath, "cannot write", savedErrno);
  }
  return static_cast<std::uint64_t>(position);
}

// Writes from a static 64-byte zero buffer, one piece at a time; a count of zero writes nothing.
void WriteZeros(int fd, std::uint64_t count, std::string const& outputPath) {
  static char const zeros[64] = {};
  while (count > 0) {
    std::uint64_t const now = std::min<std::uint64_t>(count, sizeof zeros);
    WriteFully(fd, std::string_view(zeros, now), outputPath);
    count -= now;
  }
}

// The launcher's bytes before its contents section, with the file header
// pointing at the moved section headers (with the record table's, when
// there is one) and the last segment grown over the contents. The build-id
// descriptor stays zero until the digest is in.
std::string Head(ReadyLauncher const& launcher, DeliverableLayout const& layout,
                 CheckSectionPlan const* checkPlan, std::string const& outputPath) {
  // Exactly contentsOffset bytes; the old contents section is not copied, because it is written
  // anew.
  std::string head = launcher.image.substr(0, launcher.contentsOffset);
  ElfFields elf(head, outputPath, WHAT);
  std::uint64_t const sectionTable = elf.Get<Elf64_Off>(offsetof(Elf64_Ehdr, e_shoff));
  // The section header table moves with the tail by tailShift.
  elf.Set<Elf64_Off>(offsetof(Elf64_Ehdr, e_shoff), sectionTable + layout.tailShift);
  // With a record table, e_shoff is set again, this time to where the plan places the header table
  // inside the moved tail, and the count grows by one for the table's section.
  if (checkPlan != nullptr) {
    elf.Set<Elf64_Off>(offsetof(Elf64_Ehdr, e_shoff), layout.tailOffset + checkPlan->sectionTable);
    elf.Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_shnum),
                        static_cast<Elf64_Half>(launcher.sectionCount + 1));
  }
  std::uint64_t const segment = launcher.contentsProgramHeader;
  // The segment now runs from its file start to the end of the new contents. A segment at 0x1000
  // with contents at 0x3000 and 0x500 bytes of new contents gets 0x2000 + 0x500 = 0x2500, used for
  // both file and memory size.
  std::uint64_t const segmentSize =
      launcher.contentsOffset - elf.Get<Elf64_Off>(segment + offsetof(Elf64_Phdr, p_offset)) +
      layout.contentsSize;
  elf.Set<Elf64_Xword>(segment + offsetof(Elf64_Phdr, p_filesz), segmentSize);
  elf.Set<Elf64_Xword>(segment + offsetof(Elf64_Phdr, p_memsz), segmentSize);
  // The descriptor must lie inside the head; it stays zero here so that the digest covers it as
  // zeros.
  head.replace(launcher.buildIdOffset, launcher.buildIdSize, launcher.buildIdSize, '\0');
  return head;
}

// In a symbol table that lies behind the contents section (symbols are not
// loaded), the symbol that spans the whole contents section grows with it,
// so that debuggers and the like see all of it.
void GrowContentsSymbol(ElfFields& elf, std::uint64_t symbolTable, std::uint64_t tableSize,
                        std::uint64_t contentsIndex, std::uint64_t oldSize,
                        std::uint64_t newSize) {
  // Only whole symbol entries are visited; a partial entry at the end of the table is ignored.
  for (std::uint64_t symbol = symbolTable; symbol + sizeof(Elf64_Sym) <= symbolTable + tableSize;
       symbol += sizeof(Elf64_Sym)) {
    // A symbol must match both the section index and the old section size, so a symbol that covers
    // only part of the section keeps its size.
    if (elf.Get<Elf64_Half>(symbol + offsetof(Elf64_Sym, st_shndx)) == contentsIndex &&
        elf.Get<Elf64_Xword>(symbol + offsetof(Elf64_Sym, st_size)) == oldSize) {
      elf.Set<Elf64_Xword>(symbol + offsetof(Elf64_Sym, st_size), newSize);
    }
  }
}

// The launcher's bytes behind its contents section, with every section
// header fixed: the contents section's size, and the offsets of the
// sections that moved.
std::string Tail(ReadyLauncher const& launcher, DeliverableLayout const& layout,
                 std::string const& outputPath) {
  // Offsets inside this string are relative to the launcher's tailOffset().
  std::string tail = launcher.image.substr(launcher.tailOffset());
  ElfFields elf(tail, outputPath, WHAT);
  // The header table's position, made relative to the tail string.
  std::uint64_t const table = launcher.sectionTableOffset - launcher.tailOffset();
  std::uint64_t const contentsIndex =
      (launcher.contentsSectionHeader - launcher.sectionTableOffset) / sizeof(Elf64_Shdr);
  for (std::uint64_t index = 0; index < launcher.sectionCount; ++index) {
    std::uint64_t const header = table + index * sizeof(Elf64_Shdr);
    // The contents section stays in place; only its size changes.
    if (index == contentsIndex) {
      elf.Set<Elf64_Xword>(header + offsetof(Elf64_Shdr, sh_size), layout.contentsSize);
      continue;
    }
    std::uint64_t const offset = elf.Get<Elf64_Off>(header + offsetof(Elf64_Shdr, sh_offset));
    // Header 0 is the null header, and sections before the tail did not move.
    if (index == 0 || offset < launcher.tailOffset()) continue;
    elf.Set<Elf64_Off>(header + offsetof(Elf64_Shdr, sh_offset), offset + layout.tailShift);
    if (elf.Get<Elf64_Word>(header + offsetof(Elf64_Shdr, sh_type)) == SHT_SYMTAB) {
      // Uses the offset from before the shift, because the tail string still holds the old layout.
      GrowContentsSymbol(elf, offset - launcher.tailOffset(),
                         elf.Get<Elf64_Xword>(header + offsetof(Elf64_Shdr, sh_size)),
                         contentsIndex, launcher.contentsSize, layout.contentsSize);
    }
  }
  return tail;
}

// SHA-1 of the bytes followed by zerosAfter zero bytes, fed 4096 at a time, so padding is digested
// without being built.
Sha1::Digest DigestOf(std::string_view bytes, std::uint64_t zerosAfter = 0) {
  Sha1 sha1;
  sha1.Update(bytes);
  static char const zeros[4096] = {};
  for (; zerosAfter > 0; zerosAfter -= std::min<std::uint64_t>(zerosAfter, sizeof zeros)) {
    sha1.Update(std::string_view(zeros, std::min<std::uint64_t>(zerosAfter, sizeof zeros)));
  }
  return sha1.Finish();
}

}  // namespace

DeliverableLayout LayOutDeliverable(ReadyLauncher const& launcher, std::uint64_t streamSize,
                                    std::uint64_t entryNameSize, std::string const& outputPath) {
  DeliverableLayout layout;
  std::uint64_t contentsEnd = 0;
  std::uint64_t const tailSize = launcher.image.size() - launcher.tailOffset();
  // contentsSize is the header, the stream, the entry name and 1 for its NUL, with each addition
  // checked. contentsEnd is held to at most UINT64_MAX / 2, leaving room for the rounding and tail
  // sizes added below.
  if (__builtin_add_overflow(CONTENTS_HEADER_SIZE + 1, streamSize, &layout.contentsSize) ||
      __builtin_add_overflow(layout.contentsSize, entryNameSize, &layout.contentsSize) ||
      __builtin_add_overflow(launcher.contentsOffset, layout.contentsSize, &contentsEnd) ||
      contentsEnd > UINT64_MAX / 2) {
    ThrowPackError(outputPath, "the contents are too large for a deliverable");
  }
  // The moved sections keep their alignment in the file: they move by a
  // multiple of the largest they ask for.
  std::uint64_t const alignment = launcher.tailAlignment;
  std::uint64_t const growth = contentsEnd - launcher.tailOffset();
  // Rounds up to a multiple of the alignment: growth 5000 with alignment 4096 gives a shift of
  // 8192.
  layout.tailShift = (growth + alignment - 1) / alignment * alignment;
  layout.tailOffset = launcher.tailOffset() + layout.tailShift;
  // This file size has no record table; the table adds to it below.
  layout.fileSize = layout.tailOffset + tailSize;
  return layout;
}

void WriteDeliverable(ReadyLauncher const& launcher, std::uint64_t streamSize,
                      std::string const& entryName,
                      std::function<void(int fd)> const& writeStream, int fd,
                      std::string const& outputPath, bool withCheckTable) {
  DeliverableLayout const layout =
      LayOutDeliverable(launcher, streamSize, entryName.size(), outputPath);
  std::optional<CheckSectionPlan> checkPlan;
  // Planned before the head is built, because Head sets e_shoff and e_shnum from the plan.
  if (withCheckTable) checkPlan = PlanCheckSection(launcher, outputPath);
  // The digest follows the writing; the build-id descriptor is zero until
  // the digest is in.
  GrowingFileDigest digest(fd, outputPath);
  std::string const head = Head(launcher, layout, checkPlan ? &*checkPlan : nullptr, outputPath);
  WriteFully(fd, head, outputPath);

  char header[CONTENTS_HEADER_SIZE] = {};
  for (int i = 0; i < 8; ++i) header[i] = static_cast<char>((streamSize >> (8 * i)) & 0xff);
  WriteFully(fd, std::string_view(header, sizeof header), outputPath);
  writeStream(fd);
  std::uint64_t const streamOffset = launcher.contentsOffset + CONTENTS_HEADER_SIZE;
  // Checks that writeStream wrote exactly streamSize bytes from the expected place; otherwise
  // everything after it would be misplaced.
  if (Position(fd, outputPath) != streamOffset + streamSize) {
    ThrowPackError(outputPath, "the contents stream did not come out at its expected size");
  }
  // The records are read back from the page cache while the digest thread
  // reads the same bytes; the table needs only their bounds and CRCs.
  std::vector<RecordCheck> records;
  if (checkPlan) {
    // Maps only the header and the stream; the callback lets pages go as RecordChecks moves
    // forward, keeping memory bounded.
    MappedFile const written(fd, launcher.contentsOffset, CONTENTS_HEADER_SIZE + streamSize,
                             outputPath);
    records = RecordChecks(written.bytes().substr(CONTENTS_HEADER_SIZE), outputPath,
                           [&](char const* position) { written.ReleaseBefore(position); });
  }
  // The view includes the terminating NUL, matching the +1 in the layout.
  std::string_view const name(entryName.c_str(), entryName.size() + 1);
  WriteFully(fd, name, outputPath);
  // Pads with zeros up to tailOffset, where the moved sections begin.
  std::uint64_t const padding = layout.tailOffset - Position(fd, outputPath);
  WriteZeros(fd, padding, outputPath);
  std::string tail = Tail(launcher, layout, outputPath);
  std::uint64_t fileSize = layout.fileSize;
  if (checkPlan) {
    // The table's size is computed from its 4 parts and the record count before it is encoded,
    // because the table records a file size that includes the table itself.
    tail = TailWithCheckSection(tail, launcher, *checkPlan, layout.tailOffset,
                                CheckTableSize(4, records.size()), outputPath);
    CheckTable table;
    table.streamOffset = streamOffset;
    table.streamSize = streamSize;
    // Every byte outside the stream falls in one of these parts; the entry name's part also covers
    // its padding.
    table.parts = {
        {OutsidePart::LAUNCHER, 0, head.size(), DigestOf(head)},
        {OutsidePart::CONTENTS_HEADER, launcher.contentsOffset, sizeof header,
         DigestOf(std::string_view(header, sizeof header))},
        {OutsidePart::ENTRY_NAME, streamOffset + streamSize, name.size() + padding,
         DigestOf(name, padding)},
        {OutsidePart::SECTION_HEADERS, layout.tailOffset, tail.size(), DigestOf(tail)},
    };
    table.records = std::move(records);
    table.fileSize = layout.tailOffset + tail.size() + CheckTableSize(4, table.records.size());
    tail += EncodeCheckTable(table);
    // The final size, passed to the digest so that it knows where the file ends.
    fileSize = layout.tailOffset + tail.size();
  }
  WriteFully(fd, tail, outputPath);

  Sha1::Digest const id = digest.Finish(fileSize);
  ssize_t const written =
      ::pwrite(fd, id.data(), id.size(), static_cast<off_t>(launcher.buildIdOffset));
  // A failed write and a short one raise different errors; the short write means the descriptor is
  // not fully in place.
  if (written < 0) {
    int const savedErrno = errno;
    ThrowPackErrno(outputPath, "cannot write", savedErrno);
  }
  if (written != static_cast<ssize_t>(id.size())) {
    ThrowPackError(outputPath, "cannot write: no progress");
  }
}
