// Unicode-aware text helpers shared across modules; the ASCII, hex and UTF-8
// basics come from the base package.
#pragma once

#include <velta_base/ascii.hpp>
#include <velta_base/hex.hpp>
#include <velta_base/utf8.hpp>

#include <string>
#include <string_view>

namespace velta {

// Valid UTF-8 without control characters (C0, DEL, C1): what a header value may hold.
bool is_plain_text(std::string_view s);

// The Unicode White_Space characters.
bool is_white_space(char32_t cp);
// Percent-decodes `text`; a "%" that does not start a valid escape is kept as it stands.
std::string percent_decode(std::string_view text);
// Unicode simple lower case; bytes that are not UTF-8 are kept as they are.
std::string to_lower(std::string_view s);
// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);

}  // namespace velta
