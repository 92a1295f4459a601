#pragma once

#include <cstddef>

// How many processors this process may run on (its affinity mask, which a
// container's or a task set's limit narrows); 1 when that cannot be told.
std::size_t UsableProcessors();
