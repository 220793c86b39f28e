/*
 * Hashes text in one OpenSSL call and hex-encodes the result, throwing when the digest fails so
 * that no caller stores a hash that was never computed.
 */
#include "source_protocol/digest.hpp"

#include <openssl/evp.h>
#include <velta_base/hex.hpp>

#include <span>
#include <stdexcept>

namespace source_protocol {

std::string sha256_hex(std::string_view text) {
    // Sized for the largest digest; md_len reports the 32 bytes SHA-256 really writes.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &md_len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256: digest failed");
    return velta::hex_encode(std::span<const unsigned char>(md, md_len));
}

}  // namespace source_protocol
