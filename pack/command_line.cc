#include "pack/command_line.h"

#include <string_view>

#include "pack/pack_error.h"

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  struct ValueOption {
    std::string_view name;
    std::optional<std::string> CommandLine::*field;
  };
  ValueOption const valueOptions[] = {
      {"--entry", &CommandLine::entry},     {"--output", &CommandLine::output},
      {"--emit-asm", &CommandLine::emitAsm}, {"--depfile", &CommandLine::depfile},
      {"--list", &CommandLine::list},       {"--extract", &CommandLine::extract},
  };
  struct ListOption {
    std::string_view name;
    std::vector<std::string> CommandLine::*field;
  };
  ListOption const listOptions[] = {
      {"--add-lib", &CommandLine::addLibs},
      {"--exclude-lib", &CommandLine::excludeLibs},
      {"--exclude", &CommandLine::excludes},
  };
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view const arg = argv[i];
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      line.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    if (arg == "--help") {
      line.help = true;
      continue;
    }
    if (arg == "--version") {
      line.version = true;
      continue;
    }
    if (arg == "--collect-libs") {
      line.collectLibs = true;
      continue;
    }
    if (arg == "--print-libs") {
      line.printLibs = true;
      continue;
    }
    if (arg == "--align") {
      line.align = true;
      continue;
    }
    if (arg == "--all") {
      line.all = true;
      continue;
    }
    std::string_view const name = arg.substr(0, arg.find('='));
    ValueOption const* option = nullptr;
    for (ValueOption const& candidate : valueOptions) {
      if (candidate.name == name) option = &candidate;
    }
    ListOption const* listOption = nullptr;
    for (ListOption const& candidate : listOptions) {
      if (candidate.name == name) listOption = &candidate;
    }
    if (option == nullptr && listOption == nullptr) {
      throw UsageError("unknown option '" + std::string(name) + "'");
    }
    // "--list --all FILE" reads as it is written; a deliverable named
    // "--all" is still "--list=--all".
    if (name == "--list" && name.size() == arg.size() && i + 1 < argc &&
        std::string_view(argv[i + 1]) == "--all") {
      line.all = true;
      ++i;
    }
    std::string value;
    if (name.size() < arg.size()) {
      value = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw UsageError("option '" + std::string(name) + "' needs an argument");
    }
    if (listOption != nullptr) {
      if (value.empty()) throw UsageError("option '" + std::string(name) + "' needs a non-empty argument");
      (line.*(listOption->field)).push_back(std::move(value));
      continue;
    }
    if (line.*(option->field)) throw UsageError("option '" + std::string(name) + "' given twice");
    line.*(option->field) = std::move(value);
  }
  return line;
}
