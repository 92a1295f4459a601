#pragma once

// The statuses the launcher ends with when the application could not run,
// high enough to stand apart from what applications usually return. Tests
// and callers tell these cases apart by them; keep them as they are.

// The entry was refused by exec with EACCES (mounted noexec, say).
inline constexpr int EXIT_EXEC_REFUSED = 253;
// Any other failure of an exec: the entry, or a tool the launcher runs.
inline constexpr int EXIT_EXEC_FAILED = 254;
// The child failed before its exec, or the launcher failed itself: -1 taken
// to eight bits.
inline constexpr int EXIT_CHILD_SETUP_FAILED = 255;
inline constexpr int EXIT_LAUNCHER_FAILED = 255;
