/*
 * Each guard here is a factory that returns a wrapper around the next handler, and a with_
 * coroutine does the work per request. A refused request is answered on the spot; otherwise the
 * guard awaits `next`, either passing its answer through or adding headers to it. The bearer guard
 * also attaches the DeviceInfo that handlers read with req.get.
 */
#include "routes/guards.hpp"

#include "clock.hpp"
#include "routes/answers.hpp"
#include "routes/owner.hpp"
#include "text.hpp"

#include <source_protocol/cors.hpp>
#include <source_protocol/digest.hpp>

namespace velta::routes {
namespace {

using source_protocol::ErrorCode;

// Measured with utf8_length, so it limits characters and not bytes.
constexpr size_t kMaxBearerChars = 200;

Task<http::Response> with_cors(const http::Handler& next, http::Request& req) {
    if (is_owners_own(req.path))
        co_return co_await next(req);
    if (req.method == "OPTIONS") {
        // The preflight reads request headers through this callback, which holds `req` by
        // reference and is used only within this call.
        auto request_header = [&req](std::string_view name) { return req.headers.get(name); };
        auto preflight = source_protocol::preflight_response(request_header);
        auto res = http::Response::empty(preflight.status);
        for (const auto& [name, value] : preflight.headers)
            res.headers.add(name, value);
        co_return res;
    }
    http::Response res = co_await next(req);
    // Applied with set after the handler has answered, so error answers carry these headers too.
    for (const auto& [name, value] : source_protocol::protocol_cors_headers())
        res.headers.set(name, value);
    co_return res;
}

Task<http::Response> with_own_page(const std::string& public_url, const http::Handler& next,
                                   http::Request& req) {
    if (!is_own_page(req.headers, public_url))
        co_return error_response(ErrorCode::LocalOnly);
    co_return co_await next(req);
}

Task<http::Response> with_device(const Devices& devices, ChangeSignal& requests,
                                 const http::Handler& next, http::Request& req) {
    auto token = bearer_token(req.headers);
    // Tested before hashing, so a missing or overlong token never causes a store lookup.
    if (!token || utf8_length(*token) > kMaxBearerChars)
        co_return error_response(ErrorCode::Unauthorized);
    std::string token_hash = source_protocol::sha256_hex(*token);
    const int64_t now = now_ms();
    auto found = co_await devices.by_token(std::move(token_hash), now);
    if (!found)
        co_return internal_error(req, found.error().message);
    // The result itself is present but holds no device: the token is unknown, which is a 401 and
    // not a store failure.
    if (!*found)
        co_return error_response(ErrorCode::Unauthorized);
    if ((*found)->last_seen_changed)
        requests.bump();  // the owner page shows last-seen times
    // Attached before `next` is awaited, because the handler expects to find it. The device is
    // moved out, so `found` must not be read for it afterwards.
    req.attach<DeviceInfo>(std::move((*found)->device));
    co_return co_await next(req);
}

Task<http::Response> with_owner(const AppState& state, const http::Handler& next,
                                http::Request& req) {
    // As with the bearer guard, a failed lookup answers 500 and an empty one 401.
    auto session = co_await find_owner_session(state.owner, req);
    if (!session)
        co_return internal_error(req, session.error().message);
    if (!*session)
        co_return error_response(ErrorCode::Unauthorized);
    http::Response res = co_await next(req);
    // The cookie needs an answer to be added to, so this follows the handler, and `session` is
    // kept alive across the wait for it. Error answers returned by the handler pass through here
    // as well.
    add_refreshed_cookie(state, res, **session, req);
    co_return res;
}

}  // namespace

http::Guard cors_middleware() {
    return [](http::Handler next) -> http::Handler {
        // The coroutine keeps a reference to the captured `next`, so this closure must outlive the
        // task. The same holds for the captures of the other guards.
        return [next = std::move(next)](http::Request& req) { return with_cors(next, req); };
    };
}

http::Guard require_own_page(std::string public_url) {
    return [public_url = std::move(public_url)](http::Handler next) -> http::Handler {
        return [public_url, next = std::move(next)](http::Request& req) {
            return with_own_page(public_url, next, req);
        };
    };
}

http::Guard require_device(Devices devices, std::shared_ptr<ChangeSignal> requests) {
    return [devices = std::move(devices),
            requests = std::move(requests)](http::Handler next) -> http::Handler {
        return [devices, requests, next = std::move(next)](http::Request& req) {
            return with_device(devices, *requests, next, req);
        };
    };
}

http::Guard require_owner(std::shared_ptr<const AppState> state) {
    return [state = std::move(state)](http::Handler next) -> http::Handler {
        return [state, next = std::move(next)](http::Request& req) {
            // The captured shared pointer keeps the state alive as long as the handler exists; it
            // must not be null, as it is dereferenced on each request.
            return with_owner(*state, next, req);
        };
    };
}

}  // namespace velta::routes
