#pragma once

// The file at the top of a working directory in which the launcher records
// the build identity of a completed extraction. An application that carried
// a file of that name could fake a finished extraction, so the packer
// refuses to carry one and never writes one when it extracts.
inline constexpr char BUILD_ID_FILE_NAME[] = ".nestbox-build-id";
