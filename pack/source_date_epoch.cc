/*
 * Reads SOURCE_DATE_EPOCH, accepting only plain decimal digits.
 */
#include "pack/source_date_epoch.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "pack/pack_error.h"
#include "pack/printable.h"

std::optional<std::int64_t> SourceDateEpoch() {
  char const* const text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return std::nullopt;
  bool digits = true;
  // strtoll alone would accept a sign or leading spaces, as in "-5" or " 5"; this check refuses
  // those, and errno catches values too large for long long.
  for (char const* c = text; *c != '\0'; ++c) digits = digits && *c >= '0' && *c <= '9';
  errno = 0;
  char* end = nullptr;
  long long const seconds = std::strtoll(text, &end, 10);
  if (!digits || errno != 0 || *end != '\0') {
    throw PackError("SOURCE_DATE_EPOCH is not a number of seconds since 1970: '" +
                    Printable(text) + "'");
  }
  return static_cast<std::int64_t>(seconds);
}
