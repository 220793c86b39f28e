/*
 * Helpers for UTF-8 text: lower-casing, trimming, percent decoding and a check for control
 * characters. The loops over code points advance by the length decode_utf8 reports, for bytes that
 * do not decode as well. Such bytes are kept by to_lower and trim but refused by is_plain_text.
 */
#include "text.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace velta {

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto c = decode_utf8(s, i);
        if (c.valid)
            append_utf8(
                out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.cp))));
        else
            out.append(s.substr(i, c.len));
        i += c.len;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    size_t first = s.size(), last = 0;
    for (size_t i = 0; i < s.size();) {
        auto c = decode_utf8(s, i);
        if (!c.valid || !is_white_space(c.cp)) {
            first = std::min(first, i);
            last = i + c.len;
        }
        i += c.len;
    }
    // With only white space, first is still the size and last is 0, so the result is empty.
    return first < last ? s.substr(first, last - first) : std::string_view();
}

std::string percent_decode(std::string_view text) {
    const auto hex = hex_digit_value;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // %41 gives 4 * 16 + 1 = 65, an A; %4 at the end and %zz stay as they are.
        int hi = text[i] == '%' && i + 1 < text.size() ? hex(text[i + 1]) : -1;
        int lo = hi >= 0 && i + 2 < text.size() ? hex(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            out.push_back(text[i]);  // not an escape: kept as it stands
            continue;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool is_plain_text(std::string_view value) {
    if (!is_valid_utf8(value))
        return false;
    for (size_t i = 0; i < value.size();) {
        auto c = decode_utf8(value, i);
        // Tab and newline count as control characters here too, so multi-line text is refused.
        if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F))
            return false;
        i += c.len;
    }
    return true;
}

}  // namespace velta
