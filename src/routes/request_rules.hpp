// The text rules behind the request guards: host names, the owner's paths and
// the query of a signed media URL. Plain text in, plain answers out, so they
// can be checked on their own without a server.
#pragma once

#include <source_protocol/sign.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta::routes {

// "host:port" -> "host"; "[v6]:port" -> "[v6]"; anything else unchanged.
std::string strip_port(std::string_view host);

// The same-origin rule of the owner page over header values that were already
// checked to be text. `host` absent or empty fails. `origin` is absent when no
// Origin header was sent; one that was sent but is not text is passed as "",
// which fails like any Origin that does not name the Host.
bool is_own_page_values(std::optional<std::string_view> host,
                        std::optional<std::string_view> origin, std::string_view public_url);

// Paths of the owner's API and page ("/api/local...", "/", "/ui", "/ui/..."),
// and paths whose percent-decoding is not UTF-8: no CORS headers go there.
bool is_owners_own(std::string_view path);

// The first "exp" and the first "sig" of a form-urlencoded query.
struct SignedQuery {
    int64_t exp;
    std::string sig;
};
// Nothing unless exp is 1 to 12 ASCII digits with a value of at least 1 and
// sig is non-empty. A zero exp or an empty sig can never verify, so refusing
// them here gives the same answer as the signature check would.
std::optional<SignedQuery> parse_signed_query(std::string_view query);

// parse_signed_query, then the signature check of `resource`; a query that
// does not parse is Invalid.
source_protocol::SignStatus signed_query_status(std::string_view secret, std::string_view resource,
                                                std::string_view query, int64_t now_ms);

}  // namespace velta::routes
