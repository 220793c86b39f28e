#include "source_protocol/sign.hpp"

#include "base64url.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

namespace source_protocol {
namespace {

constexpr std::int64_t kMaxExp = std::numeric_limits<std::int64_t>::max() / 1000;

// Examines every byte whatever the differences found, so the time taken does
// not tell how much of a forged signature was right.
bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(
            diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

}  // namespace

std::string sign_url(std::string_view secret, std::string_view resource, std::int64_t exp) {
    const std::string message = std::string(resource) + "." + std::to_string(exp);
    // HMAC() reads a null key as "no key": hand it a real pointer for an empty secret.
    static const unsigned char kNoKey = 0;
    const void* key = secret.empty() ? static_cast<const void*>(&kNoKey)
                                     : static_cast<const void*>(secret.data());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
             &mac_len) == nullptr)
        return {};
    return detail::base64url(mac, mac_len);
}

SignStatus verify_url_status(std::string_view secret, std::string_view resource,
                             std::string_view sig, std::int64_t exp, std::int64_t now_ms) {
    if (exp < 1 || exp > kMaxExp)
        return SignStatus::Invalid;
    const std::string expected = sign_url(secret, resource, exp);
    if (expected.empty() || !same_bytes(expected, sig))
        return SignStatus::Invalid;
    return now_ms >= exp * 1000 ? SignStatus::Expired : SignStatus::Valid;
}

}  // namespace source_protocol
