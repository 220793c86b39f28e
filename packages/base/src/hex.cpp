/*
 * Turns bytes and numbers into hexadecimal text, the high digit first.
 */
#include "velta_base/hex.hpp"

namespace velta {

void append_hex_byte(std::string& out, unsigned char byte, bool upper) {
    const char* digits = upper ? kHexUpper : kHexLower;
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

std::string hex_encode(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes)
        append_hex_byte(out, b);
    return out;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string hex_number(uint64_t n) {
    // Sixteen digits hold any 64-bit value. They are filled from the end: 0x1A3 puts '3', 'a', '1'
    // at indexes 15, 14, 13. The do-while still writes one digit for zero.
    char buf[16];
    size_t at = sizeof buf;
    do {
        buf[--at] = kHexLower[n & 0x0F];
        n >>= 4;
    } while (n != 0);
    return std::string(buf + at, sizeof buf - at);
}

}  // namespace velta
