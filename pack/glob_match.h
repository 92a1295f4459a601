#pragma once

#include <string>

// Shell-style pattern match ('*', '?', '[...]'). A '*' or '?' never matches
// a '/', so "*.a" matches names and "lib/*.a" matches paths one level down.
bool GlobMatches(std::string const& pattern, std::string const& text);

// Whether an --exclude pattern leaves out the entry at relativePath (a path
// relative to the application directory): a pattern with a '/' is matched
// against the whole path, one without against each of its components, so
// "__pycache__" drops every directory of that name with its subtree.
bool ExcludedBy(std::string const& pattern, std::string const& relativePath);
