#pragma once

#include <string>
#include <vector>

#include "pack/library_resolver.h"

// The one line that packing with --collect-libs prints when needed libraries
// outside the C library family stay with the target (the GPU driver stack,
// --exclude-lib, names that are paths): the deliverable runs only where the
// target has them. Empty when there are none.
std::string LeftToTargetNotice(std::vector<NeededLibrary> const& libraries);

// The one line that packing without --collect-libs prints when the entry
// needs libraries beyond the C library that the tree does not carry: the
// deliverable runs only where the target has them. Empty when there are none.
std::string UncarriedNeedsNotice(std::vector<NeededLibrary> const& libraries);
