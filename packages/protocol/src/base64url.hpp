// Base64url (RFC 4648 section 5) without padding; shared by signing and tokens.
#pragma once

#include <cstddef>
#include <string>

namespace source_protocol::detail {

std::string base64url(const unsigned char* data, std::size_t size);

}  // namespace source_protocol::detail
