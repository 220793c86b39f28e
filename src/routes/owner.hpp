// The owner's session routes, and the session lookup that the owner guard
// shares with them.
#pragma once

#include "app_state.hpp"
#include "error.hpp"
#include "owner.hpp"
#include "router.hpp"
#include "routes/request_rules.hpp"  // read_cookie

#include <source_protocol/net.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velta::routes {

inline constexpr std::string_view kSessionCookieName = "velta_home_owner";
// Body limit of the login and password routes.
inline constexpr size_t kOwnerBodyLimit = 4096;

// Set-Cookie value that carries a session token for 30 days to /api/local
// only, out of reach of scripts and of other sites' requests.
std::string session_cookie_header(std::string_view token, bool secure);
// Set-Cookie value that removes the session cookie.
std::string clearing_cookie_header(bool secure);

// Whether the browser reached us over HTTPS: the peer is a trusted proxy
// (loopback or HOME_SERVER_TRUSTED_PROXIES) and the last element of
// X-Forwarded-Proto is "https".
bool is_https(const http::Headers& headers, std::string_view peer,
              std::span<const source_protocol::IpRange> trusted);

// The owner session named by a request's session cookie.
struct OwnerSession {
    std::string token;
    std::string hash;        // what the store keeps of the token
    bool refreshed = false;  // its 30 days started again just now
};

// The valid session of the request's cookie; nothing when there is no cookie,
// or it names no session or an expired one.
Task<Result<std::optional<OwnerSession>>> find_owner_session(const Owner& owner,
                                                             const http::Request& req);

// Adds the session's cookie to `res` when the session was refreshed, so that
// the browser's copy starts its 30 days again too.
void add_refreshed_cookie(const AppState& state, http::Response& res, const OwnerSession& session,
                          const http::Request& req);

// /api/local/state, /login, /logout, /password behind `own_page`.
void add_owner_routes(http::Router& router, std::shared_ptr<const AppState> state,
                      const std::vector<http::Guard>& own_page);

}  // namespace velta::routes
