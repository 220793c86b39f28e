// The stored JSON form of path readings: compact, keys in declared order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "error.hpp"
#include "matching/path_reading.hpp"

namespace velta {

nlohmann::ordered_json to_json_value(WorkKind kind);
nlohmann::ordered_json to_json_value(const Reading& reading);
nlohmann::ordered_json to_json_value(const FileReading& reading);

Result<WorkKind> work_kind_from_json(const nlohmann::ordered_json& j);
Result<Reading> reading_from_json(const nlohmann::ordered_json& j);
Result<FileReading> file_reading_from_json(const nlohmann::ordered_json& j);

// Compact text; invalid UTF-8 in names is written as U+FFFD.
std::string to_json_text(const Reading& reading);
std::string to_json_text(const FileReading& reading);
Result<Reading> parse_reading(std::string_view text);
Result<FileReading> parse_file_reading(std::string_view text);

}  // namespace velta
