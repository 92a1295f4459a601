#pragma once

#include <cstdint>

// The id of the mount that the open descriptor lies on, which tells a bind
// mount of the same file system apart where the device number cannot:
// statx's STATX_MNT_ID (Linux 5.8), else the "mnt_id:" line of
// /proc/self/fdinfo (Linux 3.15). Returns false when neither can tell.
bool ReadMountId(int fd, std::uint64_t& mountId);
