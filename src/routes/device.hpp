// Device-facing handlers: health, pairing (RFC 8628 device flow) and the
// caller's own identity.
#pragma once

#include "app_state.hpp"
#include "http.hpp"

namespace velta::routes {

// Largest body the pairing routes accept.
inline constexpr size_t kPairingBodyLimit = 2048;

Task<http::Response> handle_health(const AppState& state, http::Request& req);

// POST /api/v1/device/code: a new pairing code, 429 past 20 a window per network.
Task<http::Response> handle_device_code(const AppState& state, http::Request& req);
// POST /api/v1/device/token: the device's poll for its token.
Task<http::Response> handle_device_token(const AppState& state, http::Request& req);
// POST /api/v1/device/claim: a device token for the holder of a sync token.
Task<http::Response> handle_device_claim(const AppState& state, http::Request& req);
// GET /api/v1/me, behind the bearer guard.
Task<http::Response> handle_me(const AppState& state, http::Request& req);

}  // namespace velta::routes
