#pragma once

#include <string>

// Shell-style pattern match ('*', '?', '[...]'). A '*' or '?' never matches
// a '/', so "*.a" matches names and "lib/*.a" matches paths one level down.
bool GlobMatches(std::string const& pattern, std::string const& text);

// Whether an --exclude pattern leaves out the entry at relativePath (a path
// relative to the application directory): a pattern with a '/' (a leading
// one anchors it at the application directory, as rsync's do) is matched
// against the whole path and each of its leading directories, one without
// against each of its components, so "__pycache__" drops every directory of
// that name with its subtree. A leading dot in a name needs no dot in the
// pattern: "*.pem" leaves out ".server.pem" too.
bool ExcludedBy(std::string const& pattern, std::string const& relativePath);
