// What handlers and guards read from a request (header text, the client's
// address, the base of links, the same-origin rule of the owner page, a
// bearer token) and the answers they share (errors, the 500, signed media
// URLs).
#pragma once

#include "http.hpp"
#include "routes/request_rules.hpp"  // strip_port, is_owners_own, read_cookie
#include "store.hpp"

#include <source_protocol/error_code.hpp>
#include <source_protocol/net.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velta::routes {

// The first value of a header when it is text: valid UTF-8 without control
// characters. Anything else counts as absent.
std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name);

// The address the request is attributed to: the peer, or the last
// X-Forwarded-For element when the peer is a loopback address or one of the
// trusted proxies (HOME_SERVER_TRUSTED_PROXIES).
std::string client_ip_of(const http::Headers& headers, std::string_view peer,
                         std::span<const source_protocol::IpRange> trusted);

// Base of the links handed to devices: the public URL without trailing "/",
// else "http://" and a plausible Host header, else "http://localhost".
std::string base_of(const http::Headers& headers, std::string_view public_url);

// Whether the request comes from the server's own page: a Host that is an IP
// literal, a single label, a home-network name (.local, .lan, .home.arpa,
// .internal) or exactly the public URL's host and port, and an Origin, when
// sent, naming exactly that Host.
bool is_own_page(const http::Headers& headers, std::string_view public_url);

// The token of an "Authorization: Bearer <token>" header (exact scheme case,
// one space): non-empty and without white space; otherwise nothing.
std::optional<std::string_view> bearer_token(const http::Headers& headers);

// A JSON error answer with the status that goes with the code.
http::Response error_response(source_protocol::ErrorCode code);

// Logs "<method> <route> failed: <error>" to standard error and answers 500
// "internal_error". The route is the pattern the router matched; a request
// that was never routed (a guard called on its own) is named by its path.
http::Response internal_error(const http::Request& req, std::string_view error);

// Checks the "exp" and "sig" of a media URL's query for `resource`: nothing
// when the signature is valid, else the refusal (403 "forbidden", 410
// "link_expired").
std::optional<http::Response> verify_signed_query(std::string_view secret,
                                                  std::string_view resource, std::string_view query,
                                                  int64_t now);
std::optional<http::Response> verify_signed_query(const Store::SigningKey& key,
                                                  std::string_view resource, std::string_view query,
                                                  int64_t now);

}  // namespace velta::routes
