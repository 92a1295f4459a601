/*
 * Counts the processors in the calling thread's affinity mask, falling back to 1.
 */
#include "support/usable_processors.h"

#include <sched.h>

std::size_t UsableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int const count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}
