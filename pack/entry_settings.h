#pragma once

#include <vector>

#include "pack/app_tree.h"
#include "pack/command_line.h"

// The settings records for --env NAME=VALUE, --env-prepend NAME=VALUE and
// --arg VALUE, in the order given. Raises a PackError naming the option for
// a NAME=VALUE without '=', a variable that the launcher sets itself
// (LD_LIBRARY_PATH, NESTBOX_*) or a value that the launcher could not use.
std::vector<AppEntry> SettingRecords(std::vector<CommandLine::Setting> const& settings);

// Where the settings go: right after the stream's first record.
void InsertSettingRecords(std::vector<AppEntry>& entries, std::vector<AppEntry> const& settings);
