/*
 * Builds assembler text for the contents section. It sets an alignment, emits a header of an
 * 8-byte stream length and a 4-byte zero, pulls in the stream file with .incbin, then writes the
 * entry name as .byte lines ending in a NUL. Because the header is 12 bytes, `.p2align 3` leaves
 * the stream at 4 modulo 8. With `aligned`, the section is aligned to DATA_ALIGNMENT instead.
 */
#include "pack/contents_assembly.h"

#include "pack/alignment.h"

namespace {

bool IsPlainPathByte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '/' || byte == '.' ||
         byte == '_' || byte == '-' || byte == '+';
}

// Every byte that is not plainly safe becomes a three-digit octal escape, so
// the string means the same to the assembler whether or not the C
// preprocessor has seen it first (quotes, backslashes, '#', "/*", newlines).
std::string AssemblerString(std::string const& bytes) {
  std::string text = "\"";
  for (char const c : bytes) {
    auto const byte = static_cast<unsigned char>(c);
    if (IsPlainPathByte(byte)) {
      text += c;
    } else {
      text += '\\';
      // Writes the byte as three octal digits, high to low. For example, '"' (34) becomes \042,
      // because 34 = 0·64 + 4·8 + 2.
      text += static_cast<char>('0' + ((byte >> 6) & 7));
      text += static_cast<char>('0' + ((byte >> 3) & 7));
      text += static_cast<char>('0' + (byte & 7));
    }
  }
  text += '"';
  return text;
}

std::string ByteDirectives(std::string const& bytes) {
  std::string text;
  std::size_t column = 0;
  // Running i up to size() emits one extra 0 byte, the NUL that ends the entry name. An empty name
  // gives "\t.byte 0". Lines hold 16 values, so a 20-byte name (21 bytes with the NUL) fills one
  // line of 16 and one of 5.
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    unsigned const byte = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
    text += column == 0 ? "\t.byte " : ",";
    text += std::to_string(byte);
    if (++column == 16 || i == bytes.size()) {
      text += '\n';
      column = 0;
    }
  }
  return text;
}

}  // namespace

std::string ContentsAssembly(std::string const& streamPath, std::string const& entryName,
                             bool aligned) {
  std::string text;
  text += "# Contents of a nestbox deliverable, written by nestbox-pack.\n";
  text += "\t.section ";
  text += CONTENTS_SECTION;
  text += ",\"a\",@progbits\n";
  text += aligned ? "\t.balign " + std::to_string(DATA_ALIGNMENT) + "\n" : "\t.p2align 3\n";
  text +=
      "\t.globl _nestbox_contents\n"
      "\t.type _nestbox_contents, @object\n"
      "_nestbox_contents:\n"
      "\t.quad .Lnestbox_stream_end - .Lnestbox_stream_start\n"
      "\t.4byte 0\n"
      ".Lnestbox_stream_start:\n"
      "\t.incbin ";
  text += AssemblerString(streamPath);
  text += '\n';
  text += ".Lnestbox_stream_end:\n";
  text += ByteDirectives(entryName);
  text += "\t.size _nestbox_contents, . - _nestbox_contents\n";
  text += "\t.section .note.GNU-stack,\"\",%progbits\n";
  return text;
}
