/*
 * Answers the health check, runs the pairing of devices and tells a paired device who it is.
 * Pairing has two ways in: a device asks for a code and then polls with it until a token is
 * issued, or it claims a token directly with a sync token. The pairing handlers read the body
 * first, then ask the limiter that is kept per network, and only then go to the store. Changes the
 * owner page should show are announced by bumping the shared `requests` signal.
 */
#include "routes/device.hpp"

#include "clock.hpp"
#include "json_body.hpp"
#include "routes/answers.hpp"
#include "routes/handlers.hpp"

#include <source_protocol/digest.hpp>
#include <source_protocol/net.hpp>
#include <source_protocol/wire.hpp>
#include <velta_base/hex.hpp>
#include <velta_base/version.hpp>

#include <utility>

namespace velta::routes {
namespace {

using source_protocol::ErrorCode;

// Every byte but ASCII letters and digits as %XX.
std::string encode_all_but_alnum(std::string_view text) {
    // For example, "K7-Q" becomes "K7%2DQ". Encoding more than a URL strictly needs keeps the
    // result independent of where in the link it is placed.
    std::string out;
    for (char c : text) {
        // Without the cast a byte above 127 could be negative where char is signed; as unsigned it
        // is passed on as 128 to 255.
        auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
            out.push_back(c);
        } else {
            out.push_back('%');
            append_hex_byte(out, u, /*upper=*/true);
        }
    }
    return out;
}

// The optional `label` and `device_key` of code and claim requests.
struct CodeBody {
    // A missing field stays apart from an empty one here, but the handlers turn both into an empty
    // string before cleaning it.
    std::optional<std::string> label;
    std::optional<std::string> device_key;
};

// Passed as the reader to read_optional_json by both the code and the claim handler, so the two
// accept the same fields. The braces fix the order: `label` is read before `device_key`.
CodeBody code_fields(JsonBody& body) {
    return {body.string("label"), body.string("device_key")};
}

// Polling refusals take status and body from TokenPollError rather than from error_response.
http::Response poll_refusal(const source_protocol::TokenPollError& answer) {
    return http::Response::json(answer.status(), answer.to_json());
}

std::string health_json(Reach reach) {
    source_protocol::HealthResponse health;
    health.service = "velta-home";
    health.version = std::string(kVersion);
    health.contract = "1.0.0";
    health.reach = reach == Reach::public_ ? "public" : "home";
    health.sid = true;
    health.kind = "library";
    health.library = true;
    health.diagnostics = true;
    return health.to_json();
}

}  // namespace

Task<http::Response> handle_health(const AppState& state, http::Request&) {
    // The answer depends on the reach alone: each is serialised once.
    static const std::string home = health_json(Reach::home);
    // Function statics are initialised once even when first requests run at the same time, and are
    // only read afterwards.
    static const std::string public_ = health_json(Reach::public_);
    co_return http::Response::json(200, state.config.reach == Reach::public_ ? public_ : home);
}

Task<http::Response> handle_device_code(const AppState& state, http::Request& req) {
    auto body = read_optional_json(req, code_fields);
    if (body.refused())
        co_return body.take_refusal();
    // These names refer into `body`, so it must stay alive while they are in use.
    const auto& [label, device_key] = *body;
    const int64_t now = now_ms();
    // Asked after the body was accepted, so a refused body does not reach allow_code, and before
    // start_code, so a limited network creates no code.
    if (!state.device_limiter->allow_code(network_of_request(state, req), now))
        co_return error_response(ErrorCode::TooManyRequests);

    auto clean = clean_label(label.value_or(""));
    auto key_hash = clean_device_key_hash(device_key.value_or(""));
    auto code = co_await state.devices.start_code(std::move(clean), std::move(key_hash), now);
    // The limit reported by the store must be tested before the general failure below, which would
    // otherwise answer it with a 500.
    if (!code && code.error().kind == ErrorKind::limit)
        co_return error_response(ErrorCode::TooManyRequests);
    if (!code)
        co_return internal_error(req, code.error().message);
    state.requests->bump();  // the owner page lists the new request at once

    const std::string base = base_of(req.headers, state.config.public_url);
    source_protocol::DeviceCodeResponse answer;
    answer.device_code = std::move(code->device_code);
    answer.user_code = code->user_code;
    answer.verification_uri = base + "/";
    // The complete link carries the user code in its fragment, after "#", a part that browsers do
    // not send to the server.
    answer.verification_uri_complete =
        base + "/#/approve?code=" + encode_all_but_alnum(code->user_code);
    answer.expires_in = code->expires_in;
    answer.interval = code->interval;
    co_return http::Response::json(200, answer.to_json());
}

Task<http::Response> handle_device_token(const AppState& state, http::Request& req) {
    auto fields =
        read_optional_json(req, [](JsonBody& body) { return body.string("device_code"); });
    if (fields.refused())
        co_return fields.take_refusal();
    const std::optional<std::string>& device_code = *fields;

    DeviceLimiter& limits = *state.device_limiter;
    const std::string network = network_of_request(state, req);
    const int64_t now = now_ms();
    // This comes before the code is looked at, so a network out of misses gets the same answer for
    // good and bad codes alike.
    if (!limits.has_miss(network, now))
        co_return error_response(ErrorCode::TooManyRequests);
    // A missing or malformed code is refused without asking the store, yet it still counts as a
    // miss. Its answer is the same ExpiredToken that an expired code gets.
    if (!device_code || !is_device_code(*device_code)) {
        limits.count_miss(network, now);
        if (device_code)
            limits.forget_poll(*device_code);
        co_return error_response(ErrorCode::ExpiredToken);
    }

    // The store gets a copy to consume, because the limiter still needs `device_code` after the
    // poll.
    std::string code = *device_code;
    auto polled = co_await state.devices.poll(std::move(code), now);
    if (!polled)
        co_return internal_error(req, polled.error().message);
    switch (polled->kind) {
        case PollResult::Kind::Pending:
            // Each pending poll is recorded here, and the result of record_poll chooses between
            // slow_down and authorization_pending. Pending polls do not count as misses.
            if (limits.record_poll(*device_code, now))
                co_return poll_refusal(source_protocol::TokenPollError::slow_down());
            co_return poll_refusal(source_protocol::TokenPollError::authorization_pending());
        case PollResult::Kind::Expired:
            // An expired code costs the network a miss like a malformed one, and its poll record
            // is dropped because polling it is over.
            limits.count_miss(network, now);
            limits.forget_poll(*device_code);
            co_return error_response(ErrorCode::ExpiredToken);
        case PollResult::Kind::Issued:
            break;
    }
    // Only an issued token gets this far, since the other kinds have returned. The owner page is
    // told, and the finished code's poll record is dropped.
    state.requests->bump();
    limits.forget_poll(*device_code);
    source_protocol::DeviceTokenResponse answer{std::move(polled->token),
                                                std::move(polled->sync_token)};
    co_return http::Response::json(200, answer.to_json());
}

Task<http::Response> handle_device_claim(const AppState& state, http::Request& req) {
    auto body = read_optional_json(req, code_fields);
    if (body.refused())
        co_return body.take_refusal();
    const auto& [label, device_key] = *body;

    DeviceLimiter& limits = *state.device_limiter;
    const std::string network = network_of_request(state, req);
    const int64_t now = now_ms();
    if (!limits.has_miss(network, now))
        co_return error_response(ErrorCode::TooManyRequests);
    auto sync_token = bearer_token(req.headers);
    // A request without a usable bearer token counts as a miss, the same as one whose sync token
    // is unknown.
    if (!sync_token) {
        limits.count_miss(network, now);
        co_return error_response(ErrorCode::Unauthorized);
    }

    std::string sync_hash = source_protocol::sha256_hex(*sync_token);
    auto clean = clean_label(label.value_or(""));
    auto key_hash = clean_device_key_hash(device_key.value_or(""));
    auto claimed = co_await state.devices.claim_with_sync_token(
        std::move(sync_hash), std::move(clean), std::move(key_hash), now);
    // A store failure answers 500 and leaves the miss count alone; only the empty result below,
    // where no claim was made, is charged to the network.
    if (!claimed)
        co_return internal_error(req, claimed.error().message);
    if (!*claimed) {
        limits.count_miss(network, now);
        co_return error_response(ErrorCode::Unauthorized);
    }
    state.requests->bump();
    source_protocol::DeviceClaimResponse answer{std::move(**claimed)};
    co_return http::Response::json(200, answer.to_json());
}

Task<http::Response> handle_me(const AppState&, http::Request& req) {
    const DeviceInfo* device = req.get<DeviceInfo>();
    // No device here means the route was reached without the bearer guard. That is a fault of the
    // server's setup, not of the caller, hence 500 rather than 401.
    if (!device)
        co_return internal_error(req, "no device attached to the request");
    source_protocol::MeResponse answer;
    answer.user.id = device->id;
    // A device without a label is reported with an empty one.
    answer.user.label = device->label.value_or("");
    answer.token = "active";
    co_return http::Response::json(200, answer.to_json());
}

}  // namespace velta::routes
