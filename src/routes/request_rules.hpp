// The text rules behind the request guards: host names, the owner's paths and
// the query of a signed media URL. Plain text in, plain answers out, so they
// can be checked on their own without a server.
#pragma once

#include "http_headers.hpp"

#include <source_protocol/sign.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta::routes {

// "host:port" -> "host"; "[v6]:port" -> "[v6]"; anything else unchanged.
std::string strip_port(std::string_view host);

// A Host header value or the authority of an origin, read strictly: a host
// and an optional ":port". The host is an IPv4 address, an IPv6 address in
// brackets (kept with them, no zone) or a name of ASCII letters, digits, "-",
// ".", "_" and "~"; the port is 1 to 5 digits, at most 65535, without a
// leading zero. Nothing else, not even white space, may follow.
struct Authority {
    std::string host;
    std::optional<uint16_t> port;
};
std::optional<Authority> parse_authority(std::string_view text);
// "host" or "host:port", as parsed.
std::string authority_text(const Authority& authority);

// The authority of an "http" or "https" URL (scheme in any case), as a
// browser writes it in an Origin: the host, and ":port" when the port is not
// the scheme's default. The URL is the scheme, "://" and an authority that
// parse_authority accepts; with `allow_path`, a "/", "?" or "#" and anything
// after it may follow. Nothing when the text is not such a URL.
std::optional<std::string> origin_authority(std::string_view url, bool allow_path);

// The same-origin rule of the owner page over header values that were already
// checked to be text. `host` absent or not an authority (parse_authority) fails. `origin` is absent
// when no Origin header was sent; one that was sent but is not text is passed as "", which fails
// like any Origin that does not name the Host.
bool is_own_page_values(std::optional<std::string_view> host,
                        std::optional<std::string_view> origin, std::string_view public_url);

// The value of the first cookie called `name`, trimmed. Every Cookie field
// that is text is read in order (HTTP/2 clients send one field per cookie).
std::optional<std::string> read_cookie(const http::Headers& headers, std::string_view name);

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
