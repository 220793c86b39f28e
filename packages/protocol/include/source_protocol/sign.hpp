// Signed media URLs: an HMAC-SHA-256 over "resource.exp" lets a player fetch a
// resource without a device token until `exp` (seconds since the Unix epoch).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace source_protocol {

enum class SignStatus { Valid, Expired, Invalid };

// Base64url without padding (43 characters) of HMAC-SHA-256 keyed with the
// secret's bytes over resource + "." + exp in decimal.
std::string sign_url(std::string_view secret, std::string_view resource, std::int64_t exp);

// Invalid when exp < 1, exp * 1000 does not fit 64 bits, or the signature does
// not match (compared in constant time); otherwise Expired once
// now_ms >= exp * 1000, else Valid.
SignStatus verify_url_status(std::string_view secret, std::string_view resource,
                             std::string_view sig, std::int64_t exp, std::int64_t now_ms);

}  // namespace source_protocol
