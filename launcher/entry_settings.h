#pragma once

#include <string>
#include <vector>

#include "contents/contents_reader.h"

// The environment and fixed arguments that a deliverable carries for its
// entry (the settings records of contents/contents_record.h), in stream order.
struct EntrySettings {
  struct Variable {
    std::string name;
    std::string value;  // placeholders unexpanded
    bool prepend = false;  // in front of the value the entry would get
  };
  std::vector<Variable> environment;
  std::vector<std::string> arguments;  // placeholders unexpanded
};

// The settings that follow the stream's first record, up to the next entry;
// a malformed record among them fails with "Invalid contents buffer". The
// extraction's walk has checked every record, those elsewhere included.
EntrySettings ReadEntrySettings(ContentsReader reader);

// The fixed arguments with the working directory put in.
std::vector<std::string> ExpandedArguments(EntrySettings const& settings,
                                           std::string const& dirPath);

// In the child, after the launcher's own variables: sets each variable in
// order. Raises a std::system_error when one cannot be set.
void ApplyEnvironmentSettings(EntrySettings const& settings, std::string const& dirPath);
