/*
 * Serves the owner's log-in state, log-in, log-out and password change. A handler checks the
 * request in a fixed order, asks the owner store, and turns a store failure into an internal_error
 * answer. The browser holds the raw session token in a cookie while session calls to the store get
 * its SHA-256, so sessions are looked up, opened and closed by hash. Log-in and password change
 * pass through one attempt check, and both log-in and the first password end in the same sign-in
 * step. Setting the first password and changing an existing one share a route, split by whether a
 * password is stored.
 */
#include "routes/owner.hpp"

#include "clock.hpp"
#include "json_body.hpp"
#include "owner.hpp"
#include "routes/answers.hpp"
#include "routes/handlers.hpp"
#include "text.hpp"

#include <source_protocol/digest.hpp>
#include <source_protocol/net.hpp>
#include <source_protocol/otp.hpp>

#include <utility>

namespace velta::routes {
namespace {

using source_protocol::ErrorCode;

constexpr std::string_view kStatePath = "/api/local/state";
constexpr std::string_view kLoginPath = "/api/local/login";
constexpr std::string_view kLogoutPath = "/api/local/logout";
constexpr std::string_view kPasswordPath = "/api/local/password";
// The path covers the routes below, so the browser sends the cookie to them but not to the owner
// page or the device API. Setting and clearing must use the same path, or the browser would treat
// them as different cookies.
constexpr std::string_view kCookieAttributes = "Path=/api/local; HttpOnly; SameSite=Strict";
// 30 days in seconds: 30 * 24 * 3600 = 2592000.
constexpr std::string_view kMaxAge = "2592000";
constexpr size_t kSessionTokenBytes = 32;

bool secure_of(const AppState& state, const http::Request& req) {
    return is_https(req.headers, req.peer_ip, state.config.trusted_proxies);
}

// One log-in attempt from the caller, counted under its network and its side
// (home network or internet).
Task<Result<Attempt>> check_attempt(const AppState& state, const http::Request& req,
                                    std::string password) {
    const std::string client = client_ip_of_request(state, req);
    return state.owner_guard->check_attempt(state.owner, source_protocol::network_of(client),
                                            source_protocol::is_private_ip(client),
                                            std::move(password));
}

// Call it only for an attempt that was not allowed: whatever is not `limited` is answered as a
// wrong password.
http::Response refuse_attempt(Attempt attempt) {
    return error_response(attempt == Attempt::limited ? ErrorCode::TooManyAttempts
                                                      : ErrorCode::WrongPassword);
}

// A new session for the caller: 200 with its cookie.
Task<http::Response> sign_in(const AppState& state, const http::Request& req) {
    auto token = source_protocol::generate_token_bytes(kSessionTokenBytes);
    if (!token)
        co_return internal_error(req, "new session: random source failed");
    // The store is given only the hash; the token itself leaves in the cookie alone and cannot be
    // read back later.
    auto opened = co_await state.owner.open_session(source_protocol::sha256_hex(*token), now_ms());
    if (!opened)
        co_return internal_error(req, opened.error().message);
    auto res = http::Response::json(200, R"({"signedIn":true})");
    res.headers.add("Set-Cookie", session_cookie_header(*token, secure_of(state, req)));
    co_return res;
}

// Answers without a session too, so the page can choose between first set-up, log-in and the
// signed-in view. Looking up the session may refresh it, hence the cookie on this plain GET.
Task<http::Response> handle_state(const AppState& state, http::Request& req) {
    auto set = co_await state.owner.password_set();
    if (!set)
        co_return internal_error(req, set.error().message);
    auto session = co_await find_owner_session(state.owner, req);
    if (!session)
        co_return internal_error(req, session.error().message);
    std::string body = std::string(R"({"passwordSet":)") + (*set ? "true" : "false") +
                       R"(,"signedIn":)" + (*session ? "true" : "false") + "}";
    auto res = http::Response::json(200, std::move(body));
    if (*session)
        add_refreshed_cookie(state, res, **session, req);
    co_return res;
}

Task<http::Response> handle_login(const AppState& state, http::Request& req) {
    auto password = read_json(req, [](JsonBody& body) { return body.string("password"); });
    if (password.refused())
        co_return password.take_refusal();

    auto set = co_await state.owner.password_set();
    if (!set)
        co_return internal_error(req, set.error().message);
    // Settled before the attempt check, so a log-in with no password stored is not counted as an
    // attempt.
    if (!*set)
        co_return error_response(ErrorCode::PasswordNotSet);
    // A body without a password is tried as the empty string and takes the same path as a wrong
    // one.
    auto attempt = co_await check_attempt(state, req, password->value_or(""));
    if (!attempt)
        co_return internal_error(req, attempt.error().message);
    if (*attempt != Attempt::allowed)
        co_return refuse_attempt(*attempt);
    co_return co_await sign_in(state, req);
}

// Succeeds without a cookie as well, so logging out twice is harmless. When the store fails, the
// clearing cookie is not sent, and the browser can try again with the same token.
Task<http::Response> handle_logout(const AppState& state, http::Request& req) {
    if (auto token = read_cookie(req.headers, kSessionCookieName)) {
        auto closed = co_await state.owner.close_session(source_protocol::sha256_hex(*token));
        if (!closed)
            co_return internal_error(req, closed.error().message);
    }
    auto res = http::Response::json(200, R"({"signedIn":false})");
    res.headers.add("Set-Cookie", clearing_cookie_header(secure_of(state, req)));
    co_return res;
}

// The first password: from the home network only, and it signs the caller in.
Task<http::Response> set_first_password(const AppState& state, http::Request& req,
                                        std::optional<std::string> password) {
    if (!source_protocol::is_private_ip(client_ip_of_request(state, req)))
        co_return error_response(ErrorCode::SetFromHome);
    if (!password || !is_password_shape(*password))
        co_return error_response(ErrorCode::BadPassword);
    // The earlier password_set answer may be stale by now, as other requests can run between the
    // two awaits. The result of set_first decides: false means a password was already there, and
    // the caller is not signed in.
    auto added = co_await state.owner.set_first(std::move(*password));
    if (!added)
        co_return internal_error(req, added.error().message);
    if (!*added)
        co_return error_response(ErrorCode::PasswordSet);  // another request was first
    co_return co_await sign_in(state, req);
}

// A change: the caller's session and current password, then every other
// session is closed.
Task<http::Response> change_password(const AppState& state, http::Request& req,
                                     std::optional<std::string> current,
                                     std::optional<std::string> password) {
    // Without a current password the caller meant to set a first one, but one exists already.
    if (!current)
        co_return error_response(ErrorCode::PasswordSet);
    // The session comes before the attempt check, so a caller who is not signed in can neither
    // test passwords here nor use up attempts.
    auto session = co_await find_owner_session(state.owner, req);
    if (!session)
        co_return internal_error(req, session.error().message);
    if (!*session)
        co_return error_response(ErrorCode::Unauthorized);
    const OwnerSession& caller = **session;
    // Answers sent through this carry the refreshed cookie if the lookup renewed the session. It
    // refers to `caller`, which lives inside `session`, so `session` must stay in place until the
    // last use.
    auto answer = [&](http::Response res) {
        add_refreshed_cookie(state, res, caller, req);
        return res;
    };
    // The new password's shape is checked first, so a badly formed one costs no attempt.
    if (!password || !is_password_shape(*password))
        co_return answer(error_response(ErrorCode::BadPassword));
    auto attempt = co_await check_attempt(state, req, std::move(*current));
    if (!attempt)
        co_return internal_error(req, attempt.error().message);
    if (*attempt != Attempt::allowed)
        co_return answer(refuse_attempt(*attempt));
    if (auto stored = co_await state.owner.replace_password(std::move(*password)); !stored)
        co_return internal_error(req, stored.error().message);
    // Runs after the new password is stored: a failure here reports an error although the password
    // has already changed. The caller's own hash is spared, so this browser stays signed in.
    if (auto closed = co_await state.owner.close_others(caller.hash); !closed)
        co_return internal_error(req, closed.error().message);
    co_return answer(http::Response::json(200, R"({"changed":true})"));
}

// The fields of a password change; only `password` for the first one.
struct PasswordBody {
    std::optional<std::string> current;
    std::optional<std::string> password;
};

PasswordBody password_fields(JsonBody& body) {
    return {body.string("current"), body.string("password")};
}

Task<http::Response> handle_password(const AppState& state, http::Request& req) {
    auto body = read_json(req, password_fields);
    if (body.refused())
        co_return body.take_refusal();
    auto& [current, password] = *body;

    // Picks the path: with no stored password `current` is ignored, otherwise both fields go to
    // the change.
    auto set = co_await state.owner.password_set();
    if (!set)
        co_return internal_error(req, set.error().message);
    if (!*set)
        co_return co_await set_first_password(state, req, std::move(password));
    co_return co_await change_password(state, req, std::move(current), std::move(password));
}

}  // namespace

// An error means the store failed; an empty optional means not signed in. Callers must test both
// layers before using the session.
Task<Result<std::optional<OwnerSession>>> find_owner_session(const Owner& owner,
                                                             const http::Request& req) {
    using Found = std::optional<OwnerSession>;
    auto token = read_cookie(req.headers, kSessionCookieName);
    // A value of the wrong form counts as no session and never reaches the store.
    if (!token || !is_device_code(*token))
        co_return Found();
    // Hashed before the token is moved into the result below.
    std::string hash = source_protocol::sha256_hex(*token);
    auto checked = co_await owner.check_session(hash, now_ms());
    if (!checked)
        co_return fail(checked.error());
    if (!*checked)
        co_return Found();
    co_return Found(OwnerSession{std::move(*token), std::move(hash), (*checked)->refreshed});
}

void add_refreshed_cookie(const AppState& state, http::Response& res, const OwnerSession& session,
                          const http::Request& req) {
    if (session.refreshed)
        res.headers.add("Set-Cookie", session_cookie_header(session.token, secure_of(state, req)));
}

std::string session_cookie_header(std::string_view token, bool secure) {
    std::string out = std::string(kSessionCookieName) + "=" + std::string(token) +
                      "; Max-Age=" + std::string(kMaxAge) + "; " + std::string(kCookieAttributes);
    // Added only over HTTPS, since browsers refuse a Secure cookie set over plain HTTP from a home
    // network address.
    if (secure)
        out += "; Secure";
    return out;
}

std::string clearing_cookie_header(bool secure) {
    std::string out =
        std::string(kSessionCookieName) + "=; Max-Age=0; " + std::string(kCookieAttributes);
    if (secure)
        out += "; Secure";
    return out;
}

bool is_https(const http::Headers& headers, std::string_view peer,
              std::span<const source_protocol::IpRange> trusted) {
    // Any client can send the header itself, so it counts only when the direct peer is a trusted
    // proxy.
    if (!source_protocol::is_trusted_proxy(peer, trusted))
        return false;
    auto proto = header_text(headers, "x-forwarded-proto");
    if (!proto)
        return false;
    // Proxies append to the list, so the last element is from the nearest one: "http, https" gives
    // true, "https, http" gives false.
    std::string_view last = *proto;
    if (auto comma = last.rfind(','); comma != std::string_view::npos)
        last.remove_prefix(comma + 1);
    return http::iequals(trim(last), "https");
}

void add_owner_routes(http::Router& router, std::shared_ptr<const AppState> state,
                      const std::vector<http::Guard>& own_page) {
    // These routes have no owner guard, as state and log-in must work signed out; the handlers
    // look up the session where they need it. Log-out reads no body and so sets no limit of its
    // own.
    router.add("GET", kStatePath, bind(state, handle_state), own_page);
    router.add("POST", kLoginPath, bind(state, handle_login), own_page, kOwnerBodyLimit);
    router.add("POST", kLogoutPath, bind(state, handle_logout), own_page);
    router.add("POST", kPasswordPath, bind(state, handle_password), own_page, kOwnerBodyLimit);
}

}  // namespace velta::routes
