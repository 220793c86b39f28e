// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace velta {

bool is_valid_utf8(std::string_view s);
// Valid UTF-8 without control characters (C0, DEL, C1): what a header value may hold.
bool is_plain_text(std::string_view s);

// One UTF-8 sequence at s[i]. An invalid one gives U+FFFD, valid = false and the
// length of the longest prefix that could have started a valid sequence (at
// least 1), so each such prefix stands for one replacement character.
struct Utf8Char {
    char32_t cp;
    size_t len;
    bool valid;
};
Utf8Char decode_utf8(std::string_view s, size_t i);
void append_utf8(std::string& out, char32_t cp);
// The Unicode White_Space characters.
bool is_white_space(char32_t cp);
// The text with every invalid sequence replaced by U+FFFD.
std::string lenient_utf8(std::string_view s);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Percent-decodes `text`; a "%" that does not start a valid escape is kept as it stands.
std::string percent_decode(std::string_view text);
// 0-15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);
// Unicode simple lower case; bytes that are not UTF-8 are kept as they are.
std::string to_lower(std::string_view s);
// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);

}  // namespace velta
