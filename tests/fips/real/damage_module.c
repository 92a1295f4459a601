/* Writes a copy of an OpenSSL FIPS module with its code damaged: one bit of
 * the second SHA-256 round constant flipped wherever the module's code (its
 * .text section, where the assembler implementations keep their tables)
 * holds the first four constants. The damage is where the module's checks
 * look: SHA-256 then gives wrong digests, so the HMAC-SHA-256 integrity test
 * fails; damage in padding might go unseen, and damage at random in code
 * tends to crash the tool rather than fail a check.
 *
 *   damage_module IN OUT */
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char const FIRST_ROUND_CONSTANTS[] = {
    0x98, 0x2f, 0x8a, 0x42, 0x91, 0x44, 0x37, 0x71,
    0xcf, 0xfb, 0xc0, 0xb5, 0xa5, 0xdb, 0xb5, 0xe9};  // little-endian

static unsigned char* ReadWhole(char const* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  if (file == NULL || fseek(file, 0, SEEK_END) != 0) return NULL;
  long const length = ftell(file);
  unsigned char* data = length > 0 ? malloc((size_t)length) : NULL;
  if (data == NULL || fseek(file, 0, SEEK_SET) != 0 ||
      fread(data, 1, (size_t)length, file) != (size_t)length) {
    free(data);
    fclose(file);
    return NULL;
  }
  fclose(file);
  *size = (size_t)length;
  return data;
}

// The bounds of the section named .text in offset and size; 0 when the file
// is no 64-bit ELF file that has one within its bounds. Headers are copied
// out of the bytes, which need not be aligned for them.
static int FindText(unsigned char const* data, size_t size, size_t* offset, size_t* length) {
  Elf64_Ehdr header;
  if (size < sizeof header || memcmp(data, ELFMAG, SELFMAG) != 0 ||
      data[EI_CLASS] != ELFCLASS64) {
    return 0;
  }
  memcpy(&header, data, sizeof header);
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff > size ||
      (size - header.e_shoff) / sizeof(Elf64_Shdr) < header.e_shnum ||
      header.e_shstrndx >= header.e_shnum) {
    return 0;
  }
  Elf64_Shdr names;
  memcpy(&names, data + header.e_shoff + header.e_shstrndx * sizeof names, sizeof names);
  if (names.sh_offset > size) return 0;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    memcpy(&section, data + header.e_shoff + i * sizeof section, sizeof section);
    if (section.sh_name >= size - names.sh_offset) continue;
    char const* name = (char const*)data + names.sh_offset + section.sh_name;
    size_t const room = size - names.sh_offset - section.sh_name;
    if (strnlen(name, room) == room || strcmp(name, ".text") != 0) continue;
    if (section.sh_type != SHT_PROGBITS || section.sh_offset > size ||
        section.sh_size > size - section.sh_offset) {
      return 0;
    }
    *offset = section.sh_offset;
    *length = section.sh_size;
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: damage_module IN OUT\n");
    return 2;
  }
  size_t size = 0;
  unsigned char* data = ReadWhole(argv[1], &size);
  if (data == NULL) {
    fprintf(stderr, "damage_module: cannot read %s\n", argv[1]);
    return 1;
  }
  size_t textOffset = 0;
  size_t textLength = 0;
  if (!FindText(data, size, &textOffset, &textLength)) {
    fprintf(stderr, "damage_module: %s has no .text section\n", argv[1]);
    return 1;
  }
  size_t damaged = 0;
  size_t const pattern = sizeof FIRST_ROUND_CONSTANTS;
  for (size_t at = textOffset; at + pattern <= textOffset + textLength; ++at) {
    if (memcmp(data + at, FIRST_ROUND_CONSTANTS, pattern) != 0) continue;
    data[at + 4] ^= 1;
    ++damaged;
    at += pattern - 1;
  }
  if (damaged == 0) {
    fprintf(stderr, "damage_module: no SHA-256 round constants in the code of %s\n", argv[1]);
    return 1;
  }
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL || fwrite(data, 1, size, out) != size || fclose(out) != 0) {
    fprintf(stderr, "damage_module: cannot write %s\n", argv[2]);
    return 1;
  }
  free(data);
  return 0;
}
