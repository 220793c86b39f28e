// Device-facing handlers that need no paired device.
#pragma once

#include "app_state.hpp"
#include "http.hpp"

namespace velta::routes {

Task<http::Response> handle_health(const AppState& state, http::Request& req);

}  // namespace velta::routes
