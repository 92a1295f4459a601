#pragma once

#include <cstdint>
#include <string_view>

// CRC-32C (Castagnoli, the polynomial of iSCSI, ext4 and btrfs metadata), as
// those compute it: initial value and final xor all ones. The record table
// of a deliverable (pack/check_table.h) keeps one per record: it locates a
// damaged record cheaply, while the build identity's SHA-1 decides whether
// anything at all is damaged. The processor's CRC32 instruction does eight
// bytes at a time where it is there.
// `previous` is the CRC of the bytes before these, so that a long run of
// bytes can be taken in pieces: Crc32c(b, Crc32c(a)) == Crc32c(a + b).
std::uint32_t Crc32c(std::string_view bytes, std::uint32_t previous = 0);
