#pragma once

#include <cstdint>

// Copies a file's data from the launcher's own file with copy_file_range,
// which on file systems with shared extents (XFS, btrfs) shares the blocks
// instead of copying them. It applies only to data that lies in the
// running image's contents stream at a block-aligned file offset, is at
// least one block long, and goes to a file on the launcher file's own file
// system, when that is one that shares blocks, and only from a file whose
// own build identity is the running one's (through the dynamic loader,
// /proc/self/exe is the loader); the rest is left to the caller's write
// from the mapped image.
//
// Writes through fileFd's position, which must be at 0, and returns how
// many leading bytes of the data are in the file: 0 when it does not apply
// or the kernel says it cannot (EXDEV, EINVAL, EOPNOTSUPP, ENOSYS), so the
// caller writes the rest from data + the count at the position reached.
// Any other failure, and a copy of 0 bytes, raises "Failed to write to
// file" with the errno (ENOSPC stays ENOSPC).
std::uint64_t CopyFromLauncherFile(int fileFd, char const* data, std::uint64_t size);
