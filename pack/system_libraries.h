#pragma once

#include <optional>
#include <string>

// Why a library is left for the target machine to provide rather than
// carried, or nullopt when nothing keeps it out by default.
std::optional<std::string> SystemLibraryReason(std::string const& soname);

// Whether the library belongs to the C library family, which the target's
// loader must match: never carried, not even on request.
bool IsCLibraryFamily(std::string const& soname);
