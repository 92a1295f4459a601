#pragma once

#include <optional>
#include <string>
#include <string_view>

// What a deliverable may ask of its entry's environment and arguments, and
// how the launcher spells its working directory in them. nestbox-pack checks
// with the same rules when it packs, and the record parser when it reads, so
// a value that one takes the other takes too.

// The placeholder that stands for the working directory's path in a setting's
// value. "{{" stands for one "{"; every other "{" is an error.
inline constexpr std::string_view DIR_PLACEHOLDER = "{dir}";

// Why no setting may name this variable (empty, holds '=' or NUL, or is one
// that the launcher sets itself: LD_LIBRARY_PATH and NESTBOX_*), or nullopt.
std::optional<std::string> VariableNameProblem(std::string_view name);

// Why this value cannot be carried (a NUL byte, or a '{' that starts neither
// "{dir}" nor "{{"), or nullopt.
std::optional<std::string> SettingValueProblem(std::string_view value);

// The value with "{dir}" replaced by dirPath and "{{" by "{". The value must
// have passed SettingValueProblem.
std::string ExpandSettingValue(std::string_view value, std::string_view dirPath);
