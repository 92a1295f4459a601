#pragma once

#include <cstdint>
#include <optional>

// SOURCE_DATE_EPOCH (reproducible-builds.org): the latest time that a build
// may record, as decimal seconds since 1970. Unset or empty: none. Raises a
// PackError for any other text that is not such a number.
std::optional<std::int64_t> SourceDateEpoch();
