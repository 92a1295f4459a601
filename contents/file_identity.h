#pragma once

#include <string>

// The build identity (contents/build_identity.h) that an open ELF file
// carries: the first GNU build-id note of its PT_NOTE segments, read from
// the file itself through the descriptor (positioned reads; the offset
// stays). Empty when the file is no 64-bit ELF file of this machine's byte
// order, carries no such note, or cannot be read.
std::string FileBuildIdentity(int fd);
