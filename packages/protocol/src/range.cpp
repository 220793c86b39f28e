/*
 * Reads an HTTP Range header for a body of len bytes and sorts it into three results: none for
 * text that is missing, malformed or lists several ranges, unsatisfiable for a range that selects
 * no byte of the body, and otherwise one range with both ends inclusive. parse_range cuts the text
 * at the dash and leaves each side to parse_digits.
 */
#include "source_protocol/range.hpp"

#include <velta_base/ascii.hpp>

#include <algorithm>
#include <optional>

namespace source_protocol {
namespace {


struct Digits {
    bool valid = true;
    std::optional<std::uint64_t> value;  // absent for an empty side
};

Digits parse_digits(std::string_view s) {
    if (s.empty())
        return {};
    // Fifteen digits stay below 10^15, so the sum below cannot overflow 64 bits.
    if (s.size() > 15)
        return {false, std::nullopt};
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return {false, std::nullopt};
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return {true, value};
}

}  // namespace

RangeResult parse_range(std::string_view header, std::uint64_t len) {
    const std::string_view text = velta::trim_ascii(header);
    if (text.empty())
        return RangeResult::none();
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || !velta::iequals_ascii(velta::trim_ascii(text.substr(0, eq)), "bytes"))
        return RangeResult::none();
    const std::string_view ranges = velta::trim_ascii(text.substr(eq + 1));
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos)
        return RangeResult::none();
    const std::string_view first = ranges.substr(0, dash);
    const std::string_view last = ranges.substr(dash + 1);
    if (last.find_first_of("-,") != std::string_view::npos ||
        first.find(',') != std::string_view::npos)
        return RangeResult::none();

    const Digits start = parse_digits(first);
    if (!start.valid)
        return RangeResult::none();
    const Digits end = parse_digits(last);
    if (!end.valid || (!start.value && !end.value))
        return RangeResult::none();

    // Only a last number means a suffix: with len 1000, "-200" gives bytes 800 to 999, and "-5000"
    // gives the whole body.
    if (!start.value) {
        const std::uint64_t n = *end.value;
        if (len == 0 || n == 0)
            return RangeResult::unsatisfiable();
        return RangeResult::range(n >= len ? 0 : len - n, len - 1);
    }
    if (end.value && *end.value < *start.value)
        return RangeResult::none();
    // This also catches len 0, so len - 1 below cannot wrap.
    if (*start.value >= len)
        return RangeResult::unsatisfiable();
    const std::uint64_t last_byte = end.value ? std::min(*end.value, len - 1) : len - 1;
    return RangeResult::range(*start.value, last_byte);
}

}  // namespace source_protocol
