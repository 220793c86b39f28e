/*
 * Encodes raw bytes as URL-safe text by letting OpenSSL write ordinary base64, then cutting the
 * padding and swapping the two characters that differ.
 */
#include "base64url.hpp"

#include <openssl/evp.h>

#include <limits>
#include <stdexcept>

namespace source_protocol::detail {

std::string base64url(const unsigned char* data, std::size_t size) {
    if (size == 0)
        return {};
    // EVP_EncodeBlock takes an int length and writes 4 characters per 3 bytes
    // plus a terminating zero.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3))
        throw std::length_error("base64url: input too large");
    // Whole triples, rounded up, plus the zero: 32 bytes reserve 4 * 11 + 1 = 45, and 43
    // characters remain without padding.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    // Drops the terminating zero, which would otherwise hide the padding from the loop below.
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

}  // namespace source_protocol::detail
