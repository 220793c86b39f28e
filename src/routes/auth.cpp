/*
 * Guards wrap a handler and decide whether a request reaches it, while the helpers read headers
 * and build the answers that guards and handlers share. Each guard factory takes its settings once
 * and returns a function that turns the next handler into a guarded one, whose work is done by a
 * with_ coroutine. The bearer guard hashes the token, looks up the device and stores it in the
 * request's state under kDeviceStateKey, where device_of finds it again. A handler that relies on
 * device_of therefore has to run inside that guard.
 */
#include "routes/auth.hpp"

#include "clock.hpp"
#include "log.hpp"
#include "text.hpp"

#include <source_protocol/cors.hpp>
#include <source_protocol/digest.hpp>
#include <source_protocol/net.hpp>
#include <source_protocol/wire.hpp>

#include <algorithm>

namespace velta::routes {
namespace {

using source_protocol::ErrorCode;

// Counted in decoded characters, not bytes, so a token of non-ASCII text may take more than 200
// bytes.
constexpr size_t kMaxBearerChars = 200;
constexpr size_t kMaxHostChars = 100;

// Each round steps over one decoded sequence and counts one, so a two-byte "é" adds 1, not 2. The
// loop relies on decode_utf8 reporting a length above zero.
size_t char_count(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n)
        i += decode_utf8(text, i).len;
    return n;
}

// Enough for names, IPv4 and bracketed IPv6 addresses and a port. Characters such as "/", "?", "#"
// and "@" are left out, so a Host header cannot add a path, query or user part to the links built
// by base_of.
bool is_host_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
}

Task<http::Response> with_cors(const http::Handler& next, http::Request& req) {
    if (is_owners_own(req.path))
        co_return co_await next(req);
    // The preflight is answered here without calling `next`, so inner guards and the handler do
    // not run for it.
    if (req.method == "OPTIONS") {
        auto request_header = [&req](std::string_view name) { return req.headers.get(name); };
        auto preflight = source_protocol::preflight_response(request_header);
        auto res = http::Response::empty(preflight.status);
        for (const auto& [name, value] : preflight.headers)
            res.headers.add(name, value);
        co_return res;
    }
    // The headers go on after `next` has answered, which covers the refusals of inner guards as
    // well as successful answers.
    http::Response res = co_await next(req);
    auto set_header = [&res](std::string_view name, std::string_view value) {
        res.headers.set(name, value);
    };
    source_protocol::apply_protocol_cors_headers(set_header);
    co_return res;
}

// The check reads only headers and runs before `next`, so a refused request has no effect in the
// handler.
Task<http::Response> with_own_page(const std::string& public_url, const http::Handler& next,
                                   http::Request& req) {
    if (!is_own_page(req.headers, public_url))
        co_return error_response(ErrorCode::LocalOnly);
    co_return co_await next(req);
}

Task<http::Response> with_device(const Devices& devices, ChangeSignal& requests,
                                 const http::Handler& next, http::Request& req) {
    auto token = bearer_token(req.headers);
    // The length check comes before hashing and the store lookup, so an overlong token costs
    // neither.
    if (!token || char_count(*token) > kMaxBearerChars)
        co_return error_response(ErrorCode::Unauthorized);
    // The lookup is given the hash, not the token itself.
    std::string token_hash = source_protocol::sha256_hex(*token);
    const int64_t now = now_ms();
    auto found = co_await devices.by_token(std::move(token_hash), now);
    // Two layers are unpacked: a failed result is a store error and answers 500, while a
    // successful but empty one means no device has this token and answers 401.
    if (!found)
        co_return internal_error(req.method, req.path, found.error().message);
    if (!*found)
        co_return error_response(ErrorCode::Unauthorized);
    if ((*found)->last_seen_changed)
        requests.bump();  // the owner page shows last-seen times
    // This has to happen before `next` runs, because handlers read the device through device_of.
    // An entry already under the key is replaced.
    req.state.insert_or_assign(std::string(kDeviceStateKey),
                               std::make_shared<DeviceState>(std::move((*found)->device)));
    co_return co_await next(req);
}

}  // namespace

std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name) {
    auto value = headers.get(name);
    if (!value || !is_plain_text(*value))
        return std::nullopt;
    return value;
}

// A forwarded header that is missing or not plain text is passed on as an empty string, so both
// cases are treated alike.
std::string client_ip_of(const http::Headers& headers, std::string_view peer,
                         std::span<const source_protocol::IpRange> trusted) {
    return source_protocol::client_ip(peer, header_text(headers, "x-forwarded-for").value_or(""),
                                      trusted);
}

std::string base_of(const http::Headers& headers, std::string_view public_url) {
    if (!public_url.empty()) {
        // Trailing slashes are all removed, since callers append paths that start with "/". A
        // value ending in "//" loses both.
        while (public_url.ends_with('/'))
            public_url.remove_suffix(1);
        return std::string(public_url);
    }
    auto host = header_text(headers, "host");
    // A Host that is missing, empty, longer than 100 bytes or holds another character is not
    // repaired; the localhost base is used instead.
    if (host && !host->empty() && host->size() <= kMaxHostChars &&
        std::all_of(host->begin(), host->end(), is_host_char))
        return "http://" + std::string(*host);
    return "http://localhost";
}

http::Response error_response(ErrorCode code) {
    return http::Response::json(source_protocol::status_of(code),
                                source_protocol::ErrorBody::code(code).to_json());
}

// The error text goes to the log only; the client sees nothing but the general error code.
http::Response internal_error(std::string_view method, std::string_view path,
                              std::string_view error) {
    log_error(std::string(method) + " " + std::string(path) + " failed: " + std::string(error));
    return error_response(ErrorCode::InternalError);
}

std::optional<http::Response> verify_signed_query(std::string_view secret,
                                                  std::string_view resource, std::string_view query,
                                                  int64_t now) {
    switch (signed_query_status(secret, resource, query, now)) {
        case source_protocol::SignStatus::Valid:
            return std::nullopt;
        case source_protocol::SignStatus::Expired:
            return error_response(ErrorCode::LinkExpired);
        // Invalid leaves the switch for the final return, so whatever is neither Valid nor Expired
        // ends as Forbidden.
        case source_protocol::SignStatus::Invalid:
            break;
    }
    return error_response(ErrorCode::Forbidden);
}

std::optional<http::Response> verify_signed_query(const Store::SigningKey& key,
                                                  std::string_view resource, std::string_view query,
                                                  int64_t now) {
    // The key's bytes are viewed in place with an explicit size, so a zero byte inside the key
    // does not cut it short.
    std::string_view secret(reinterpret_cast<const char*>(key.data()), key.size());
    return verify_signed_query(secret, resource, query, now);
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
    // Seven is the length of "Bearer " with its space. With two spaces the token would start with
    // a space, and the loop below refuses it.
    std::string_view token = value->substr(7);
    if (token.empty())
        return std::nullopt;
    // Going by decoded characters rather than bytes lets is_white_space see code points beyond
    // ASCII too.
    for (size_t i = 0; i < token.size();) {
        auto c = decode_utf8(token, i);
        if (is_white_space(c.cp))
            return std::nullopt;
        i += c.len;
    }
    return token;
}

// Returns null when the entry is missing or holds another type. The pointer refers to the object
// held in the request's state, so it must not be used after that entry is replaced or the request
// is gone.
const DeviceInfo* device_of(const http::Request& req) {
    auto it = req.state.find(kDeviceStateKey);
    if (it == req.state.end())
        return nullptr;
    auto* state = dynamic_cast<const DeviceState*>(it->second.get());
    return state ? &state->device : nullptr;
}

http::Guard cors_middleware() {
    return [](http::Handler next) -> http::Handler {
        // The coroutine takes `next` by reference from this closure, so the guarded handler must
        // outlive each task it returns. The other guards here depend on the same rule.
        return [next = std::move(next)](http::Request& req) { return with_cors(next, req); };
    };
}

http::Guard require_own_page(std::string public_url) {
    return [public_url = std::move(public_url)](http::Handler next) -> http::Handler {
        // `public_url` is copied rather than moved, because the same guard may wrap more than one
        // handler.
        return [public_url, next = std::move(next)](http::Request& req) {
            return with_own_page(public_url, next, req);
        };
    };
}

http::Guard require_device(Devices devices, std::shared_ptr<ChangeSignal> requests) {
    return [devices = std::move(devices),
            requests = std::move(requests)](http::Handler next) -> http::Handler {
        return [devices, requests, next = std::move(next)](http::Request& req) {
            // `requests` is dereferenced for each call, so the guard must be built with a non-null
            // signal.
            return with_device(devices, *requests, next, req);
        };
    };
}

}  // namespace velta::routes
