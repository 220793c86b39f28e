/*
 * Draws user codes and base64url tokens from random bytes, and reshapes codes for display and on
 * input. Both generators read through the fill function they are given, whose signature
 * secure_random matches, and a failed fill ends them with nullopt, so no partial code or token
 * gets out.
 */
#include "source_protocol/otp.hpp"

#include "base64url.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

namespace source_protocol {
namespace {

// The largest multiple of the alphabet size that fits a byte: bytes from here
// up would favour the first characters.
constexpr std::size_t kRejectFrom = 8 * kUserCodeAlphabet.size();
static_assert(kRejectFrom == 248);

constexpr std::size_t kDrawSize = 16;

}  // namespace

bool secure_random(std::span<unsigned char> out) {
    while (!out.empty()) {
        // RAND_bytes takes its length as an int, so a larger span is filled in several steps.
        const std::size_t step = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(step)) != 1)
            return false;
        out = out.subspan(step);
    }
    return true;
}

std::optional<std::string> generate_user_code(RandomFill fill) {
    std::string code;
    code.reserve(kUserCodeLength);
    std::array<unsigned char, kDrawSize> draw{};
    while (code.size() < kUserCodeLength) {
        if (!fill(draw))
            return std::nullopt;
        for (unsigned char byte : draw) {
            if (byte >= kRejectFrom)
                continue;
            // With 31 characters, the accepted bytes 0 to 247 land on each index exactly eight
            // times: byte 33 gives index 2.
            code.push_back(kUserCodeAlphabet[byte % kUserCodeAlphabet.size()]);
            if (code.size() == kUserCodeLength)
                break;
        }
    }
    return code;
}

std::string format_user_code(std::string_view code) {
    if (code.size() <= 4)
        return std::string(code);
    std::string out(code.substr(0, 4));
    out += '-';
    out += code.substr(4);
    return out;
}

// Drops everything but ASCII letters and digits, so "abcd-ef12" and "ABCD EF12" both become
// "ABCDEF12".
std::string normalize_user_code(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= 'a' && c <= 'z')
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out.push_back(c);
    }
    return out;
}

std::optional<std::string> generate_token_bytes(std::size_t n, RandomFill fill) {
    std::vector<unsigned char> bytes(n);
    if (!fill(bytes))
        return std::nullopt;
    return detail::base64url(bytes.data(), bytes.size());
}

}  // namespace source_protocol
