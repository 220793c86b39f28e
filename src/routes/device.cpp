#include "routes/device.hpp"

#include <source_protocol/wire.hpp>

namespace velta::routes {

Task<http::Response> handle_health(const AppState& state, http::Request&) {
    source_protocol::HealthResponse health;
    health.service = "velta-home";
    health.version = "0.1.0";
    health.contract = "1.0.0";
    health.reach = state.config.reach == Reach::public_ ? "public" : "home";
    health.sid = true;
    health.kind = "library";
    health.library = true;
    health.diagnostics = true;
    co_return http::Response::json(200, health.to_json());
}

}  // namespace velta::routes
