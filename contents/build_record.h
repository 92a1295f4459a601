#pragma once

#include <string>
#include <string_view>

#include "contents/build_record_name.h"

// The build record holds a build identity (contents/build_identity.h) as one
// line of hexadecimal text. It is written after the last entry of a fresh
// extraction, so a directory with a record is also a complete one; a later
// run reuses a directory only when the record names its own build.

// Creates the record beneath dirFd (never through a link or over an existing
// entry), private to the owner, fully written and closed. Raises the
// extraction's own errors ("Failed to open file", "Failed to write to file",
// "Failed to close file") with the system's error code.
void WriteBuildRecord(int dirFd, std::string_view identity);

// Raises "Build record does not match", as any verification mismatch does,
// unless the record is a regular file of the effective user with no group or
// other bits and one name, holding exactly identity's record text.
void VerifyBuildRecord(int dirFd, std::string_view identity);

// What a record of identity holds.
std::string BuildRecordText(std::string_view identity);

// Whether a path taken from a contents stream, joined beneath the working
// directory, names the record ("a/../.nestbox-build-id" and "/./x/.." forms
// included), so that no stream can plant one.
bool NamesBuildRecord(std::string_view relativePath);
