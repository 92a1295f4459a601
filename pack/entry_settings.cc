/*
 * Turns the --env, --env-prepend and --arg settings into AppEntry records, checking each against
 * VariableNameProblem and SettingValueProblem, and splices them into the entry stream.
 */
#include "pack/entry_settings.h"

#include <optional>

#include "contents/entry_setting_rules.h"
#include "pack/pack_error.h"
#include "pack/printable.h"

namespace {

[[noreturn]] void Refuse(CommandLine::Setting const& setting, std::string const& problem) {
  throw PackError(setting.option + " " + Printable(setting.value) + ": " + problem);
}

}  // namespace

std::vector<AppEntry> SettingRecords(std::vector<CommandLine::Setting> const& settings) {
  std::vector<AppEntry> records;
  for (CommandLine::Setting const& setting : settings) {
    AppEntry record;
    if (setting.option == "--arg") {
      record.kind = RecordKind::ARGUMENT;
      record.target = setting.value;
    } else {
      // Only the first '=' splits: "A=b=c" gives name "A" and value "b=c"; an empty name is left
      // for VariableNameProblem to judge.
      std::size_t const equals = setting.value.find('=');
      if (equals == std::string::npos) Refuse(setting, "give NAME=VALUE");
      // Any option other than --arg and --env-prepend makes a SET_VARIABLE record.
      record.kind = setting.option == "--env-prepend" ? RecordKind::PREPEND_VARIABLE
                                                      : RecordKind::SET_VARIABLE;
      record.name = setting.value.substr(0, equals);
      record.target = setting.value.substr(equals + 1);
      if (std::optional<std::string> problem = VariableNameProblem(record.name)) {
        Refuse(setting, *problem);
      }
    }
    // Arguments and variable values alike pass this value test.
    if (std::optional<std::string> problem = SettingValueProblem(record.target)) {
      Refuse(setting, *problem);
    }
    records.push_back(std::move(record));
  }
  return records;
}

void InsertSettingRecords(std::vector<AppEntry>& entries, std::vector<AppEntry> const& settings) {
  // With entries [first, a, b] and settings [s1, s2], the result is [first, s1, s2, a, b]; an
  // empty stream just receives the settings.
  auto const at = entries.empty() ? entries.end() : entries.begin() + 1;
  entries.insert(at, settings.begin(), settings.end());
}
