// UTF-8 decoding and encoding without a Unicode database.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velta {

bool is_valid_utf8(std::string_view s);

// One UTF-8 sequence at s[i]. An invalid one gives U+FFFD, valid = false and the
// length of the longest prefix that could have started a valid sequence (at
// least 1), so each such prefix stands for one replacement character.
struct Utf8Char {
    char32_t cp;
    size_t len;
    bool valid;
};
Utf8Char decode_utf8(std::string_view s, size_t i);
// Appends the encoding of `cp`; nothing for a value past U+10FFFF.
void append_utf8(std::string& out, char32_t cp);
// The text with every invalid sequence replaced by U+FFFD.
std::string lenient_utf8(std::string_view s);
// Characters in `s`, each invalid sequence counting as one (as decode_utf8 reads them).
size_t utf8_length(std::string_view s);

}  // namespace velta
