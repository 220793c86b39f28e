#include "routes/mod.hpp"

#include "routes/device.hpp"
#include "routes/guards.hpp"
#include "routes/handlers.hpp"
#include "routes/local.hpp"
#include "routes/owner.hpp"

namespace velta::routes {

std::unique_ptr<http::Router> build_router(std::shared_ptr<const AppState> state) {
    auto router = std::make_unique<http::Router>();
    // Outermost, so that 404, 405 and preflights carry the device API's CORS headers too.
    router->wrap_all(cors_middleware());
    const std::vector<http::Guard> device = {require_device(state->devices, state->requests)};

    router->add("GET", "/api/v1/me", bind(state, handle_me), device);
    router->add("GET", "/api/v1/health", bind(state, handle_health));
    router->add("POST", "/api/v1/device/code", bind(state, handle_device_code), {},
                kPairingBodyLimit);
    router->add("POST", "/api/v1/device/token", bind(state, handle_device_token), {},
                kPairingBodyLimit);
    router->add("POST", "/api/v1/device/claim", bind(state, handle_device_claim), {},
                kPairingBodyLimit);

    const std::vector<http::Guard> own_page = {require_own_page(state->config.public_url)};
    const std::vector<http::Guard> local = {require_own_page(state->config.public_url),
                                            require_owner(state)};
    add_owner_routes(*router, state, own_page);
    add_local_routes(*router, state, local);
    router->seal();
    return router;
}

}  // namespace velta::routes
