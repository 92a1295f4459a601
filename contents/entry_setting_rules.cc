#include "contents/entry_setting_rules.h"

namespace {

constexpr std::string_view LAUNCHER_PREFIX = "NESTBOX_";
constexpr std::string_view LIBRARY_PATH = "LD_LIBRARY_PATH";
constexpr std::string_view ESCAPED_BRACE = "{{";

// Calls literal(text) for the plain runs of a value and dir() for each
// placeholder; false at the first '{' that is neither.
template <typename Literal, typename Dir>
bool ForEachPiece(std::string_view value, Literal literal, Dir dir) {
  for (;;) {
    std::size_t const brace = value.find('{');
    literal(value.substr(0, brace));
    if (brace == std::string_view::npos) return true;
    value.remove_prefix(brace);
    if (value.starts_with(ESCAPED_BRACE)) {
      literal("{");
      value.remove_prefix(ESCAPED_BRACE.size());
    } else if (value.starts_with(DIR_PLACEHOLDER)) {
      dir();
      value.remove_prefix(DIR_PLACEHOLDER.size());
    } else {
      return false;
    }
  }
}

}  // namespace

std::optional<std::string> VariableNameProblem(std::string_view name) {
  if (name.empty()) return "the variable's name is empty";
  if (name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return "a variable's name holds no '=' or NUL byte";
  }
  // The launcher's own variables are set before the settings and would be
  // overwritten by them: the entry's libraries and the launcher's paths
  // must stay what the launcher made them.
  if (name == LIBRARY_PATH || name.starts_with(LAUNCHER_PREFIX)) {
    return "the launcher sets this variable itself";
  }
  return std::nullopt;
}

std::optional<std::string> SettingValueProblem(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return "a value holds no NUL byte";
  if (!ForEachPiece(value, [](std::string_view) {}, [] {})) {
    return "'{' starts neither {dir} nor {{ (write {{ for a literal '{')";
  }
  return std::nullopt;
}

std::string ExpandSettingValue(std::string_view value, std::string_view dirPath) {
  std::string expanded;
  ForEachPiece(
      value, [&](std::string_view text) { expanded.append(text); },
      [&] { expanded.append(dirPath); });
  return expanded;
}
