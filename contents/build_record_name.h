#pragma once

// The file at the top of a working directory that names the build whose
// extraction completed there (contents/build_record.h). Only the launcher
// writes it: no contents stream may carry an entry of this name at its top,
// so nestbox-pack refuses to pack one and --extract never writes one.
inline constexpr char BUILD_RECORD_NAME[] = ".nestbox-build-id";
