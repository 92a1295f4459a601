#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contents/contents_record.h"
#include "pack/check_table.h"

// Walks the records of `stream` in order with the launcher's own parser,
// whatever their kinds, calling visit(offset, length, record) for each:
// where it begins in the stream and how many bytes it takes. Returns where
// the first record that does not parse begins, with the parser's message in
// `failure`; nullopt when the stream parses to its end.
std::optional<std::uint64_t> WalkRecords(
    std::string_view stream,
    std::function<void(std::uint64_t offset, std::uint64_t length, ContentsRecord const&)> const&
        visit,
    std::string* failure = nullptr);

// The length and CRC-32C of every record of `stream`, for the record table,
// read front to back; `doneBefore` is told, every few MiB, that the bytes
// before a position are no longer needed. Raises a PackError naming `path`
// when the stream does not parse.
std::vector<RecordCheck> RecordChecks(std::string_view stream, std::string const& path,
                                      std::function<void(char const*)> const& doneBefore);

// How a message names a record: its kind and path as it reads now, as in
// "file 'lib/libfoo.so'".
std::string RecordDescription(ContentsRecord const& record);
