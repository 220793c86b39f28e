// The stored JSON form of path readings: compact, keys in declared order.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "matching/path_reading.hpp"

namespace velta {

Result<WorkKind> work_kind_from_json(const nlohmann::ordered_json& j);
Result<Reading> reading_from_json(const nlohmann::ordered_json& j);
Result<FileReading> file_reading_from_json(const nlohmann::ordered_json& j);

// Compact text; invalid UTF-8 in names is written as U+FFFD.
std::string to_json_text(const Reading& reading);
std::string to_json_text(const FileReading& reading);
// Appends the same text as to_json_text.
void append_json_text(std::string& out, const FileReading& reading);
// Reads a file reading from the front of `text` when it is in exactly the form
// to_json_text writes, with no escapes in its strings, and moves `text` past it;
// nothing, with `text` unchanged, for any other form (parse_file_reading reads those).
std::optional<FileReading> take_plain_json(std::string_view& text);
// Appends `text` as a JSON string, invalid UTF-8 written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);
Result<Reading> parse_reading(std::string_view text);
Result<FileReading> parse_file_reading(std::string_view text);

}  // namespace velta
