// Hashes under which tokens and codes are stored instead of their text.
#pragma once

#include <string>
#include <string_view>

namespace source_protocol {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view text);

}  // namespace source_protocol
