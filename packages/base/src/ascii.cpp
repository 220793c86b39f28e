/*
 * Trims, lower-cases and compares text byte by byte; bytes outside A-Z are never folded, so UTF-8
 * sequences survive intact.
 */
#include "velta_base/ascii.hpp"

namespace velta {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    // Still a view into the caller's buffer, and empty when the input is all white space.
    return s;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = to_lower_ascii(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (to_lower_ascii(a[i]) != to_lower_ascii(b[i]))
            return false;
    return true;
}

}  // namespace velta
