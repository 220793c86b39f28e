// The owner's management routes under /api/local: media roots, rescans and
// scan progress, the folder overview, pairing requests, devices and the
// address televisions should use.
#pragma once

#include "app_state.hpp"
#include "folders.hpp"
#include "http.hpp"
#include "rescanner.hpp"
#include "roots.hpp"
#include "router.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta::routes {

// Largest body of the roots routes.
inline constexpr size_t kRootBodyLimit = 4096;
// Longest hold of a long poll.
inline constexpr std::chrono::milliseconds kMaxHold{25'000};

// Long-poll parameters of a form-urlencoded query.
struct WaitSeen {
    // The first "wait" that is a positive, finite number of seconds, capped at
    // kMaxHold; zero when there is none (answer at once).
    std::chrono::milliseconds hold{0};
    // The first "seen": the change token the page last saw; "" when absent.
    std::string seen;
};
WaitSeen parse_wait_seen(std::string_view query);

// The answer to a failed root change: 400, 404 or 409 with the error's code;
// a database error is logged with the request's method and route and answers
// 500 "internal_error".
http::Response root_error_response(const RootError& error, const http::Request& req);

// Starts a rescan unless one is running; true when one was started. When this
// returns true the scan already counts as running, so a second call answers false.
Task<bool> trigger_rescan(std::shared_ptr<Rescanner> rescanner);

// The server address shown to the owner for televisions: the public URL
// without trailing "/"; else the LAN address; else "http://" and the Host
// header when its host is an IPv4 address outside 127.0.0.0/8 or a name
// ending in ".local"; else "".
std::string owner_address(std::string_view public_url, const std::optional<std::string>& lan,
                          const http::Headers& headers);

// Every management route, each behind `local` (the own-page and owner guards).
void add_local_routes(http::Router& router, std::shared_ptr<const AppState> state,
                      const std::vector<http::Guard>& local);

}  // namespace velta::routes
