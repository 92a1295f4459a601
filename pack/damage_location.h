#pragma once

#include <string>
#include <string_view>

#include "pack/check_table.h"

// Where a deliverable whose build identity no longer matches its bytes was
// damaged, as the words after "PATH: damaged: ".

// By its record table: the first of its parts, in file order, that no
// longer matches (the launcher, the stream's length, a record of the stream
// named by its path as it reads now, the entry name, the section headers);
// empty when all of them match.
std::string DamageByTable(std::string_view image, CheckTable const& table);

// Without a table that can be trusted (`why` says which): the first record
// of the contents stream that no longer parses, or that the damaged record
// cannot be named.
std::string DamageWithoutTable(std::string const& path, std::string_view why);
