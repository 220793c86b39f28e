// Request guards and the request helpers that handlers share: who the client
// is, which base URL links start with, the 500 answer, signed media URLs, and
// the same-origin rule of the owner page.
#pragma once

#include "devices.hpp"
#include "http.hpp"
#include "routes/request_rules.hpp"  // strip_port, is_owners_own
#include "signal.hpp"
#include "store.hpp"

#include <source_protocol/error_code.hpp>
#include <source_protocol/net.hpp>

#include <cstdint>
#include <memory>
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

// A JSON error answer with the status that goes with the code.
http::Response error_response(source_protocol::ErrorCode code);

// Logs "<method> <path> failed: <error>" to standard error and answers 500
// "internal_error". `path` is the handler's route path.
http::Response internal_error(std::string_view method, std::string_view path,
                              std::string_view error);

// Checks the "exp" and "sig" of a media URL's query for `resource`: nothing
// when the signature is valid, else the refusal (403 "forbidden", 410
// "link_expired").
std::optional<http::Response> verify_signed_query(std::string_view secret,
                                                  std::string_view resource, std::string_view query,
                                                  int64_t now);
std::optional<http::Response> verify_signed_query(const Store::SigningKey& key,
                                                  std::string_view resource, std::string_view query,
                                                  int64_t now);

// Whether the request comes from the server's own page: a Host that is an IP
// literal, a single label, a home-network name (.local, .lan, .home.arpa,
// .internal) or exactly the public URL's host and port, and an Origin, when
// sent, naming exactly that Host.
bool is_own_page(const http::Headers& headers, std::string_view public_url);

// The token of an "Authorization: Bearer <token>" header (exact scheme case,
// one space): non-empty and without white space; otherwise nothing.
std::optional<std::string_view> bearer_token(const http::Headers& headers);

// The device that the bearer guard found, attached to the request.
struct DeviceState : http::RequestState {
    explicit DeviceState(DeviceInfo d) : device(std::move(d)) {}
    DeviceInfo device;
};
inline constexpr std::string_view kDeviceStateKey = "device";
// The calling device, when the bearer guard let the request through.
const DeviceInfo* device_of(const http::Request& req);

// Outermost, around every request: owner paths pass untouched; other OPTIONS
// requests get the preflight answer; every other answer gets the device API's
// CORS headers.
http::Guard cors_middleware();

// 403 "local_only" unless is_own_page holds.
http::Guard require_own_page(std::string public_url);

// 401 "unauthorized" unless the bearer token (at most 200 characters) belongs
// to a device, which is then attached to the request; a store failure answers
// 500. A moved last-seen time bumps `requests`.
http::Guard require_device(Devices devices, std::shared_ptr<ChangeSignal> requests);

}  // namespace velta::routes
