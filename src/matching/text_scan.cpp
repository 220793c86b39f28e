/*
 * Reads UTF-8 text one code point at a time and classifies each by its Unicode category. Forward
 * loops decode at an index and advance by the decoded length, which must therefore be at least
 * one. Looking backwards goes through start_before, which finds the start of the preceding code
 * point and checks it by decoding forwards. The digit functions share digit_value, so digits of
 * other scripts are read alike everywhere. Nothing is kept between calls.
 */
#include "matching/text_scan.hpp"

#include "text.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <utility>

namespace velta::text_scan {

namespace {

// Callers make sure that `i` is below s.size() first.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto c = decode_utf8(s, i);
    return {c.cp, c.len};
}

bool is_space_cp(char32_t cp) {
    return is_white_space(cp);
}

bool is_letter_cp(char32_t cp) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    // Relies on utf8proc numbering its letter categories in one run, Lu to Lo. Combining marks
    // fall outside it.
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool is_alnum_cp(char32_t cp) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    // The second range also takes in letter numbers and other numbers, so "Ⅷ" and "½" are
    // alphanumeric here although is_digit_cp refuses them.
    return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

bool is_digit_cp(char32_t cp) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

// Unicode encodes every Nd digit in a run of ten contiguous code points from
// 0 to 9, and adjacent runs are whole runs: the distance to the start of the
// contiguous Nd block, modulo ten, is the digit value.
unsigned digit_value(char32_t cp) {
    if (cp >= U'0' && cp <= U'9')
        return static_cast<unsigned>(cp - U'0');
    // `cp` must already be known to be an Nd digit. For U+0663 the walk stops at U+0660, giving 3;
    // for U+1D7D9 it stops at U+1D7CE, one whole run earlier, and 11 % 10 gives 1.
    char32_t first = cp;
    while (first > 0 && is_digit_cp(first - 1))
        --first;
    return static_cast<unsigned>((cp - first) % 10U);
}

// Start of the code point that ends right before byte `pos`, or npos.
std::size_t start_before(std::string_view s, std::size_t pos) {
    if (pos == 0 || pos > s.size())
        return std::string_view::npos;
    std::size_t p = pos - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0U) == 0x80U && pos - p < 4)
        --p;
    // The decoded length must reach exactly to `pos`. In "é", `pos` 2 steps back to 0 and fits;
    // `pos` 1 falls inside the character, decodes two bytes instead of one and gives npos.
    return decode_at(s, p).second == pos - p ? p : std::string_view::npos;
}

}  // namespace

std::string_view trim(std::string_view s) {
    return velta::trim(s);
}

std::string collapse_spaces(std::string_view input) {
    // Trimming first keeps a space off the front: a leading run would set `pending` and be written
    // before the first visible character.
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
            // The original bytes are copied, not re-encoded, so invalid ones pass through
            // unchanged.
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
        // The lowered character may take a different number of bytes ("Ⱥ" has two, "ⱥ" three), so
        // offsets into the result do not fit `s`.
        append_utf8(out,
                    static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

bool alnum_before(std::string_view s, std::size_t pos) {
    const std::size_t p = start_before(s, pos);
    return p != std::string_view::npos && is_alnum_cp(decode_at(s, p).first);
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
    return !s.empty() && is_digit_cp(decode_at(s, 0).first);
}

bool digit_before(std::string_view s, std::size_t pos) {
    const std::size_t p = start_before(s, pos);
    return p != std::string_view::npos && is_digit_cp(decode_at(s, p).first);
}

std::optional<std::uint64_t> decimal_value(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    constexpr std::uint64_t kMax = UINT64_MAX;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < digits.size();) {
        auto [cp, n] = decode_at(digits, i);
        i += n;
        if (!is_digit_cp(cp))
            return std::nullopt;
        const unsigned d = digit_value(cp);
        // Tests v * 10 + d against the maximum without overflowing. With v at 1844674407370955161,
        // d = 5 passes and gives exactly 2^64 - 1, while d = 6 lowers the bound by one and is
        // refused.
        if (v > (kMax - d) / 10U)
            return std::nullopt;
        v = v * 10U + d;
    }
    return v;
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

std::optional<std::string> with_ascii_digits(std::string_view s) {
    std::optional<std::string> out;
    std::size_t copied = 0;  // bytes of `s` already in `out`
    for (std::size_t i = 0; i < s.size();) {
        // ASCII bytes need no decoding; they are copied later, in one piece with the text around
        // them.
        if (static_cast<unsigned char>(s[i]) < 0x80U) {
            ++i;
            continue;
        }
        auto [cp, n] = decode_at(s, i);
        if (is_digit_cp(cp)) {
            if (!out)
                out.emplace();
            // Flushes the unchanged text before this digit. For "S１" that is "S", then "1" is
            // added and `copied` becomes 4, past the three-byte digit.
            out->append(s.substr(copied, i - copied));
            out->push_back(static_cast<char>('0' + digit_value(cp)));
            copied = i + n;
        }
        i += n;
    }
    if (out)
        out->append(s.substr(copied));
    return out;
}

std::string dots_to_spaces(std::string_view s) {
    std::string out(s);
    // Working on bytes is enough: in UTF-8 no byte of a multi-byte character equals "." or "_",
    // and the length stays the same.
    for (char& c : out) {
        if (c == '.' || c == '_')
            c = ' ';
    }
    return out;
}

}  // namespace velta::text_scan
