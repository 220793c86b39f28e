// Hexadecimal digits: encoding bytes and numbers, reading digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velta {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// 0-15 for a hexadecimal digit of either case, else -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits per byte, lower case.
std::string hex_encode(std::span<const unsigned char> bytes);
std::string hex_encode(std::string_view bytes);
// Appends the two digits of one byte (lower or upper case).
void append_hex_byte(std::string& out, unsigned char byte, bool upper = false);
// The number in lower-case digits without leading zeros ("0" for zero).
std::string hex_number(uint64_t n);

}  // namespace velta
