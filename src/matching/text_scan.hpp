// Code-point level helpers used by the path reader (UTF-8, lenient: an invalid
// byte counts as one non-alphanumeric character).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velta::text_scan {

// Removes white space (ASCII and Unicode) at both ends.
std::string_view trim(std::string_view s);
// Whitespace runs made one space, trimmed.
std::string collapse_spaces(std::string_view s);
// Unicode lower case; invalid bytes become U+FFFD.
std::string lower(std::string_view s);
// Whether the code point ending right before byte `pos` is a letter or a digit.
bool alnum_before(std::string_view s, std::size_t pos);
// Whether the code point starting at byte `pos` is a letter or a digit.
bool alnum_at(std::string_view s, std::size_t pos);
bool has_letter(std::string_view s);
bool starts_with_digit(std::string_view s);
bool all_ascii_digits(std::string_view s);
// "." and "_" made spaces.
std::string dots_to_spaces(std::string_view s);

}  // namespace velta::text_scan
