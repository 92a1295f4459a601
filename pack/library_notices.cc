/*
 * Builds the two one-line notices that packing prints about needed libraries the deliverable will
 * not carry. Each lists the matching sonames, comma-separated and made printable, or is an empty
 * string when none match.
 */
#include "pack/library_notices.h"

#include "pack/printable.h"
#include "pack/system_libraries.h"

namespace {

template <typename Keep>
std::string Names(std::vector<NeededLibrary> const& libraries, Keep keep) {
  std::string names;
  for (NeededLibrary const& library : libraries) {
    if (!keep(library)) continue;
    if (!names.empty()) names += ", ";
    names += Printable(library.soname);
  }
  return names;
}

}  // namespace

std::string LeftToTargetNotice(std::vector<NeededLibrary> const& libraries) {
  std::string const names = Names(libraries, [](NeededLibrary const& library) {
    // Excluded members of the C library family are not named; every other reason for an exclusion
    // puts the library in the list.
    return library.status == NeededLibrary::Status::EXCLUDED && !IsCLibraryFamily(library.soname);
  });
  if (names.empty()) return "";
  return "nestbox-pack: notice: left to the target machine, which must provide them: " + names +
         " (--print-libs tells why; --add-lib PATH carries one)\n";
}

std::string UncarriedNeedsNotice(std::vector<NeededLibrary> const& libraries) {
  std::string const names = Names(libraries, [](NeededLibrary const& library) {
    // Without collection, COLLECTED means the library was found on this machine and MISSING that
    // it was not; IN_APP and EXCLUDED needs are not named.
    return library.status == NeededLibrary::Status::COLLECTED ||
           library.status == NeededLibrary::Status::MISSING;
  });
  if (names.empty()) return "";
  return "nestbox-pack: notice: the entry needs " + names +
         ", which the application directory does not carry; --collect-libs carries them\n";
}
