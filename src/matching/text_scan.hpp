// Code-point level helpers used by the path reader (UTF-8, lenient: an invalid
// byte counts as one non-alphanumeric character).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
// Whether the first code point is a decimal digit (ASCII or any other
// Unicode Nd, as \d matches under Unicode rules).
bool starts_with_digit(std::string_view s);
// Whether the code point ending right before byte `pos` is a decimal digit.
bool digit_before(std::string_view s, std::size_t pos);
bool all_ascii_digits(std::string_view s);
// The number written by a run of decimal digits, each read by its digit value
// ("0１２" and "٠١٢" are 12); nothing when a code point is not a decimal digit,
// the run is empty, or the value exceeds 2^64 - 1.
std::optional<std::uint64_t> decimal_value(std::string_view digits);
// The text with every decimal digit that is not ASCII ("１", "٣") made its
// ASCII digit; nothing (no copy) when it has none.
std::optional<std::string> with_ascii_digits(std::string_view s);
// "." and "_" made spaces.
std::string dots_to_spaces(std::string_view s);

}  // namespace velta::text_scan
