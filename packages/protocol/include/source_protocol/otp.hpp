// User codes that an owner types to approve a device, and random tokens.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace source_protocol {

// 31 characters that cannot be mistaken for one another (no I, L, O, 0, 1).
inline constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kUserCodeLength = 8;

// Fills the buffer with random bytes; false when the source failed.
using RandomFill = bool (*)(std::span<unsigned char> out);

// The operating system's secure random source (OpenSSL RAND_bytes).
bool secure_random(std::span<unsigned char> out);

// Eight characters of the alphabet, drawn without bias: random bytes come
// sixteen at a time and a byte of 248 (8 * 31) or more is discarded. Nothing
// when the random source fails before eight characters exist.
std::optional<std::string> generate_user_code(RandomFill fill = secure_random);

// "ABCDEFGH" -> "ABCD-EFGH"; a code of four characters or fewer is unchanged.
std::string format_user_code(std::string_view code);

// Keeps ASCII letters and digits, upper-cased: "abcd efgh" -> "ABCDEFGH".
std::string normalize_user_code(std::string_view text);

// `n` random bytes in base64url without padding (32 bytes give 43 characters);
// nothing when the random source fails.
std::optional<std::string> generate_token_bytes(std::size_t n, RandomFill fill = secure_random);

}  // namespace source_protocol
