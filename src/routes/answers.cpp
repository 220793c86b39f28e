/*
 * Turns request headers into checked values and failures into error responses for the route
 * handlers. Header values pass through header_text first, which treats a value that is not plain
 * text as missing, and the callers then apply their own rules or defaults. The refusals built here
 * end in error_response. Nothing is stored, and returned views point into the headers or token
 * text they came from, so they must not outlive the request.
 */
#include "routes/answers.hpp"

#include "log.hpp"
#include "text.hpp"

#include <source_protocol/wire.hpp>

#include <algorithm>

namespace velta::routes {
namespace {

using source_protocol::ErrorCode;

constexpr size_t kMaxHostChars = 100;

// Covers names, ports and bracketed IPv6 addresses. A slash, "@" or space is refused, so a Host
// value cannot bring a path or user part into the base address.
bool is_host_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
}

}  // namespace

std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name) {
    auto value = headers.get(name);
    if (!value || !is_plain_text(*value))
        return std::nullopt;
    return value;
}

std::string client_ip_of(const http::Headers& headers, std::string_view peer,
                         std::span<const source_protocol::IpRange> trusted) {
    return source_protocol::client_ip(peer, header_text(headers, "x-forwarded-for").value_or(""),
                                      trusted);
}

std::string base_of(const http::Headers& headers, std::string_view public_url) {
    if (!public_url.empty()) {
        // Removes every trailing slash, so the result never ends in one; a Host-based result
        // cannot either, as its characters exclude the slash.
        while (public_url.ends_with('/'))
            public_url.remove_suffix(1);
        return std::string(public_url);
    }
    auto host = header_text(headers, "host");
    // A Host of exactly 100 characters still passes; a longer, empty or odd one falls back to
    // localhost.
    if (host && !host->empty() && host->size() <= kMaxHostChars &&
        std::all_of(host->begin(), host->end(), is_host_char))
        return "http://" + std::string(*host);
    return "http://localhost";
}

bool is_own_page(const http::Headers& headers, std::string_view public_url) {
    // A present Origin that is not text fails like one that does not match.
    std::optional<std::string_view> origin;
    if (headers.contains("origin"))
        origin = header_text(headers, "origin").value_or("");
    return is_own_page_values(header_text(headers, "host"), origin, public_url);
}

std::optional<std::string_view> bearer_token(const http::Headers& headers) {
    auto value = header_text(headers, "authorization");
    if (!value || !value->starts_with("Bearer "))
        return std::nullopt;
    // Skips the 7 characters of "Bearer ", matched with exact case. A second space stays in the
    // token and makes the loop below refuse it.
    std::string_view token = value->substr(7);
    if (token.empty())
        return std::nullopt;
    for (size_t i = 0; i < token.size();) {
        auto c = decode_utf8(token, i);
        if (is_white_space(c.cp))
            return std::nullopt;
        // Advances by whole characters, because white space outside ASCII takes several bytes.
        i += c.len;
    }
    return token;
}

http::Response error_response(ErrorCode code) {
    return http::Response::json(source_protocol::status_of(code),
                                source_protocol::ErrorBody::code(code).to_json());
}

http::Response internal_error(const http::Request& req, std::string_view error) {
    // The matched pattern is preferred to the path, so the log groups failures by route and omits
    // parameter values. The error text goes to the log alone; the client gets only the general
    // code.
    const std::string_view route = req.route.empty() ? std::string_view(req.path) : req.route;
    log_error(req.method + " " + std::string(route) + " failed: " + std::string(error));
    return error_response(ErrorCode::InternalError);
}

// An empty result means the query is accepted. Expired links get their own code, and any other
// status reaches the Forbidden answer after the switch, so an unexpected value is refused too.
std::optional<http::Response> verify_signed_query(std::string_view secret,
                                                  std::string_view resource, std::string_view query,
                                                  int64_t now) {
    switch (signed_query_status(secret, resource, query, now)) {
        case source_protocol::SignStatus::Valid:
            return std::nullopt;
        case source_protocol::SignStatus::Expired:
            return error_response(ErrorCode::LinkExpired);
        case source_protocol::SignStatus::Invalid:
            break;
    }
    return error_response(ErrorCode::Forbidden);
}

std::optional<http::Response> verify_signed_query(const Store::SigningKey& key,
                                                  std::string_view resource, std::string_view query,
                                                  int64_t now) {
    // Views the raw key bytes without copying. The explicit size keeps zero bytes part of the
    // secret, and the string_view argument selects the overload above.
    std::string_view secret(reinterpret_cast<const char*>(key.data()), key.size());
    return verify_signed_query(secret, resource, query, now);
}

}  // namespace velta::routes
