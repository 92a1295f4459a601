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

// The section named .text, or NULL when the file is no 64-bit ELF file
// that has one within its bounds.
static Elf64_Shdr const* FindText(unsigned char const* data, size_t size) {
  if (size < sizeof(Elf64_Ehdr) || memcmp(data, ELFMAG, SELFMAG) != 0 ||
      data[EI_CLASS] != ELFCLASS64) {
    return NULL;
  }
  Elf64_Ehdr const* header = (Elf64_Ehdr const*)data;
  if (header->e_shentsize != sizeof(Elf64_Shdr) || header->e_shoff > size ||
      (size - header->e_shoff) / sizeof(Elf64_Shdr) < header->e_shnum ||
      header->e_shstrndx >= header->e_shnum) {
    return NULL;
  }
  Elf64_Shdr const* sections = (Elf64_Shdr const*)(data + header->e_shoff);
  Elf64_Shdr const* names = &sections[header->e_shstrndx];
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    Elf64_Shdr const* section = &sections[i];
    if (names->sh_offset > size || section->sh_name >= size - names->sh_offset) continue;
    char const* name = (char const*)data + names->sh_offset + section->sh_name;
    size_t const room = size - names->sh_offset - section->sh_name;
    if (strnlen(name, room) == room || strcmp(name, ".text") != 0) continue;
    if (section->sh_type != SHT_PROGBITS || section->sh_offset > size ||
        section->sh_size > size - section->sh_offset) {
      return NULL;
    }
    return section;
  }
  return NULL;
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
  Elf64_Shdr const* text = FindText(data, size);
  if (text == NULL) {
    fprintf(stderr, "damage_module: %s has no .text section\n", argv[1]);
    return 1;
  }
  size_t damaged = 0;
  size_t const pattern = sizeof FIRST_ROUND_CONSTANTS;
  for (size_t at = text->sh_offset; at + pattern <= text->sh_offset + text->sh_size; ++at) {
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
