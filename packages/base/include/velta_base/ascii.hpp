// ASCII-only text helpers: for protocol text (headers, tokens, codec names)
// where Unicode rules must not apply.
#pragma once

#include <string>
#include <string_view>

namespace velta {

// Space, \t, \n, \v, \f, \r.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr char to_lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Removes ASCII white space at both ends.
std::string_view trim_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace velta
