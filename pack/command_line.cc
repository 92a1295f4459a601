/*
 * Turns argv into a CommandLine by sorting each argument into one of five kinds: a flag, a value
 * option, a list option, an ordered setting, or the special `--compress`. Flags, value options and
 * list options are found in constant tables that pair an option name with a pointer to a
 * CommandLine member, so one lookup both recognizes the option and says which field to set.
 * Arguments not starting with '-', a lone "-", and everything after "--" become operands. Any
 * failure raises a UsageError.
 */
#include "pack/command_line.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "pack/pack_error.h"

namespace {

struct FlagOption {
  std::string_view name;
  bool CommandLine::*field;
};
constexpr FlagOption FLAG_OPTIONS[] = {
    {"--help", &CommandLine::help},
    {"--version", &CommandLine::version},
    {"--collect-libs", &CommandLine::collectLibs},
    {"--print-libs", &CommandLine::printLibs},
    {"--align", &CommandLine::align},
    {"--all", &CommandLine::all},
    {"--long", &CommandLine::longListing},
    {"--classic-stream", &CommandLine::classicStream},
};

// Given once at the most.
struct ValueOption {
  std::string_view name;
  std::optional<std::string> CommandLine::*field;
};
constexpr ValueOption VALUE_OPTIONS[] = {
    {"--entry", &CommandLine::entry},     {"--output", &CommandLine::output},
    {"--emit-asm", &CommandLine::emitAsm}, {"--depfile", &CommandLine::depfile},
    {"--list", &CommandLine::list},       {"--extract", &CommandLine::extract},
    {"--verify", &CommandLine::verify},
};

// Given any number of times, each value non-empty.
struct ListOption {
  std::string_view name;
  std::vector<std::string> CommandLine::*field;
};
constexpr ListOption LIST_OPTIONS[] = {
    {"--add-lib", &CommandLine::addLibs},
    {"--exclude-lib", &CommandLine::excludeLibs},
    {"--exclude", &CommandLine::excludes},
};

// Given any number of times, kept in order among each other.
constexpr std::string_view SETTING_OPTIONS[] = {"--env", "--env-prepend", "--arg"};

template <typename Option, std::size_t N>
Option const* FindOption(Option const (&options)[N], std::string_view name) {
  for (Option const& candidate : options) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

// "--name=value", or "--name value" (which takes the next argument).
std::string OptionValue(std::string_view arg, std::string_view name, int argc, char** argv,
                        int& index) {
  // `name` was cut at the first '=', or is the whole argument, so a longer `arg` means '=' follows
  // the name. The value is everything after it, so "--env=" yields an empty string. The separate
  // form takes the next argument even when it starts with '-'.
  if (name.size() < arg.size()) return std::string(arg.substr(name.size() + 1));
  if (index + 1 < argc) return argv[++index];
  throw UsageError("option '" + std::string(name) + "' needs an argument");
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view const arg = argv[i];
    // A size under 2 sends a lone "-" to the operands. A two-byte argument such as "-x" goes on
    // and ends as an unknown option.
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      line.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    // Flags must match the whole argument. "--help=yes" is therefore not a flag, and its name
    // "--help" is in neither value table, so it ends as an unknown option. Repeating a flag just
    // sets it true again.
    if (FlagOption const* const flag = FindOption(FLAG_OPTIONS, arg)) {
      line.*(flag->field) = true;
      continue;
    }
    // With no '=', find returns npos and substr keeps the whole argument.
    std::string_view const name = arg.substr(0, arg.find('='));
    // Its level is optional, so only "--compress=LEVEL" gives one.
    if (name == "--compress") {
      if (line.compress) throw UsageError("option '--compress' given twice");
      line.compress = true;
      // "--compress=" records an empty level, which is distinct from no level.
      if (name.size() < arg.size()) line.compressLevel = std::string(arg.substr(name.size() + 1));
      continue;
    }
    if (std::ranges::find(SETTING_OPTIONS, name) != std::end(SETTING_OPTIONS)) {
      line.settings.push_back({std::string(name), OptionValue(arg, name, argc, argv, i)});
      continue;
    }
    ValueOption const* const option = FindOption(VALUE_OPTIONS, name);
    ListOption const* const listOption = FindOption(LIST_OPTIONS, name);
    if (option == nullptr && listOption == nullptr) {
      throw UsageError("unknown option '" + std::string(name) + "'");
    }
    // "--list --all --long FILE" reads as it is written; a deliverable
    // named "--all" is still "--list=--all".
    while (name == "--list" && name.size() == arg.size() && i + 1 < argc) {
      std::string_view const next = argv[i + 1];
      if (next == "--all") {
        line.all = true;
      } else if (next == "--long") {
        line.longListing = true;
      } else {
        break;
      }
      ++i;
    }
    std::string value = OptionValue(arg, name, argc, argv, i);
    if (listOption != nullptr) {
      // List options refuse an empty value, while settings accept one.
      if (value.empty()) throw UsageError("option '" + std::string(name) + "' needs a non-empty argument");
      (line.*(listOption->field)).push_back(std::move(value));
      continue;
    }
    // The check tests whether the optional is engaged, so a second use is refused even when the
    // first value was empty.
    if (line.*(option->field)) throw UsageError("option '" + std::string(name) + "' given twice");
    line.*(option->field) = std::move(value);
  }
  return line;
}
