// The Range request header (RFC 9110 section 14.2), single byte ranges only.
#pragma once

#include <cstdint>
#include <string_view>

namespace source_protocol {

struct RangeResult {
    enum class Kind {
        None,           // no usable range: serve the whole body
        Range,          // bytes start..end, both inclusive
        Unsatisfiable,  // answer 416
    };

    Kind kind = Kind::None;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    static RangeResult none() { return {}; }
    static RangeResult range(std::uint64_t first, std::uint64_t last) {
        return {Kind::Range, first, last};
    }
    static RangeResult unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }

    bool operator==(const RangeResult&) const = default;
};

// Reads "bytes=start-end", "bytes=start-" or "bytes=-suffix" against a body of
// `len` bytes. Multiple ranges, other units and malformed values give None; a
// range starting at or beyond the end gives Unsatisfiable. Numbers of more than
// 15 digits are refused, so every offset fits comfortably in 64 bits.
RangeResult parse_range(std::string_view header, std::uint64_t len);

}  // namespace source_protocol
