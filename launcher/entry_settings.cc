#include "launcher/entry_settings.h"

#include <cstdlib>

#include "contents/contents_record.h"
#include "contents/entry_setting_rules.h"
#include "support/system_error.h"

EntrySettings ReadEntrySettings(ContentsReader reader) {
  EntrySettings settings;
  ContentsRecord record;
  // Only the records up to the first entry after the top's: the pages of
  // the rest of the stream stay untouched.
  bool pastFirst = false;
  while (ReadStreamRecord(reader, record)) {
    if (!IsSetting(record.kind)) {
      if (pastFirst) break;
      pastFirst = true;
      continue;
    }
    pastFirst = true;
    switch (record.kind) {
      case RecordKind::SET_VARIABLE:
      case RecordKind::PREPEND_VARIABLE:
        settings.environment.push_back(
            {record.name, record.target, record.kind == RecordKind::PREPEND_VARIABLE});
        break;
      case RecordKind::ARGUMENT:
        settings.arguments.push_back(record.target);
        break;
      default:
        break;
    }
  }
  return settings;
}

std::vector<std::string> ExpandedArguments(EntrySettings const& settings,
                                           std::string const& dirPath) {
  std::vector<std::string> arguments;
  arguments.reserve(settings.arguments.size());
  for (std::string const& argument : settings.arguments) {
    arguments.push_back(ExpandSettingValue(argument, dirPath));
  }
  return arguments;
}

void ApplyEnvironmentSettings(EntrySettings const& settings, std::string const& dirPath) {
  for (EntrySettings::Variable const& variable : settings.environment) {
    std::string value = ExpandSettingValue(variable.value, dirPath);
    if (variable.prepend) {
      // An empty list gets no separator: "PATH=:x" would add the current
      // directory to a search path that the caller left empty.
      char const* const current = std::getenv(variable.name.c_str());
      if (current != nullptr && *current != '\0') value.append(":").append(current);
    }
    if (::setenv(variable.name.c_str(), value.c_str(), 1) != 0) {
      ThrowSystemError(("Failed to set " + variable.name).c_str());
    }
  }
}
