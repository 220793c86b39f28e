// The owner's session routes and the owner guard.
#pragma once

#include "app_state.hpp"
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

// A valid owner session, else 401; a refreshed cookie is added to the answer.
http::Guard require_owner(std::shared_ptr<const AppState> state);

// /api/local/state, /login, /logout, /password behind `own_page`.
void add_owner_routes(http::Router& router, std::shared_ptr<const AppState> state,
                      const std::vector<http::Guard>& own_page);

}  // namespace velta::routes
