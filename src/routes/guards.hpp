// Request guards: functions from handler to handler that answer and stop, or
// await the handler they guard. The route table picks them per route group.
#pragma once

#include "app_state.hpp"
#include "devices.hpp"
#include "http.hpp"
#include "signal.hpp"

#include <memory>
#include <string>

namespace velta::routes {

// Outermost, around every request: owner paths pass untouched; other OPTIONS
// requests get the preflight answer; every other answer gets the device API's
// CORS headers.
http::Guard cors_middleware();

// 403 "local_only" unless is_own_page holds.
http::Guard require_own_page(std::string public_url);

// 401 "unauthorized" unless the bearer token (at most 200 characters) belongs
// to a device, which is then attached to the request (req.get<DeviceInfo>());
// a store failure answers 500. A moved last-seen time bumps `requests`.
http::Guard require_device(Devices devices, std::shared_ptr<ChangeSignal> requests);

// 401 "unauthorized" unless the session cookie names a valid owner session; a
// refreshed session's cookie is added to the handler's answer.
http::Guard require_owner(std::shared_ptr<const AppState> state);

}  // namespace velta::routes
