#include "matching/text_scan.hpp"

#include "text.hpp"

#include <utf8proc.h>

#include <utility>

namespace velta::text_scan {

namespace {

std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto c = decode_utf8(s, i);
    return {c.cp, c.len};
}

bool is_space_cp(char32_t cp) {
    return is_white_space(cp);
}

bool is_letter_cp(char32_t cp) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool is_alnum_cp(char32_t cp) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

}  // namespace

std::string_view trim(std::string_view s) {
    return velta::trim(s);
}

std::string collapse_spaces(std::string_view input) {
    const std::string_view s = trim(input);
    std::string out;
    out.reserve(s.size());
    bool pending = false;
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode_at(s, i);
        if (is_space_cp(cp)) {
            pending = true;
        } else {
            if (pending)
                out += ' ';
            pending = false;
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode_at(s, i);
        i += n;
        append_utf8(out,
                    static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

bool alnum_before(std::string_view s, std::size_t pos) {
    if (pos == 0 || pos > s.size())
        return false;
    std::size_t p = pos - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0U) == 0x80U && pos - p < 4)
        --p;
    auto [cp, n] = decode_at(s, p);
    if (p + n != pos)
        return false;
    return is_alnum_cp(cp);
}

bool alnum_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size())
        return false;
    return is_alnum_cp(decode_at(s, pos).first);
}

bool has_letter(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode_at(s, i);
        if (is_letter_cp(cp))
            return true;
        i += n;
    }
    return false;
}

bool starts_with_digit(std::string_view s) {
    return !s.empty() && s[0] >= '0' && s[0] <= '9';
}

bool all_ascii_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string dots_to_spaces(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '.' || c == '_')
            c = ' ';
    }
    return out;
}

}  // namespace velta::text_scan
