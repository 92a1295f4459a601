#pragma once

#include <cstddef>

// Writes all of data to fd, resuming after a short write or an interrupting
// signal. Returns true, or false with errno set; a write that takes nothing
// (no room left on some file systems and devices) reports ENOSPC, since it
// sets no errno of its own.
bool WriteAll(int fd, void const* data, std::size_t size);
