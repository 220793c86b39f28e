#include "routes/mod.hpp"

#include "routes/device.hpp"
#include "routes/diag.hpp"
#include "routes/guards.hpp"
#include "routes/handlers.hpp"
#include "routes/hls.hpp"
#include "routes/library.hpp"
#include "routes/local.hpp"
#include "routes/media.hpp"
#include "routes/owner.hpp"
#include "routes/shelf.hpp"
#include "ui.hpp"

namespace velta::routes {

std::unique_ptr<http::Router> build_router(std::shared_ptr<const AppState> state) {
    auto router = std::make_unique<http::Router>();
    // Outermost, so that 404, 405 and preflights carry the device API's CORS headers too.
    router->wrap_all(cors_middleware());
    const std::vector<http::Guard> device = {require_device(state->devices, state->requests)};

    router->add("GET", "/api/v1/me", bind(state, handle_me), device);
    router->add("GET", "/api/v1/library", bind(state, handle_library), device);
    router->add("GET", "/api/v1/resolve", bind(state, handle_resolve), device);
    router->add("GET", "/api/v1/progress", bind(state, handle_progress), device);
    router->add("GET", "/api/v1/health", bind(state, handle_health));
    router->add("GET", "/api/v1/diag/download", bind(state, handle_diag_download), device);
    router->add("*", "/api/v1/request", bind(state, handle_request), device);
    // The media routes take every method and check it themselves, before the signature.
    router->add("*", "/api/v1/file/{id}", file_handler(state));
    router->add("*", "/api/v1/subtitle/{id}", bind(state, handle_subtitle));
    router->add("*", "/api/v1/hls/{id}/{resource}", bind(state, handle_hls));
    router->add("POST", "/api/v1/device/code", bind(state, handle_device_code), {},
                kPairingBodyLimit);
    router->add("POST", "/api/v1/device/token", bind(state, handle_device_token), {},
                kPairingBodyLimit);
    router->add("POST", "/api/v1/device/claim", bind(state, handle_device_claim), {},
                kPairingBodyLimit);

    // The owner page is open: it holds no data, and its API calls are guarded.
    router->add("GET", "/", bind(state, ui::handle_index));
    router->add("GET", "/ui/{*path}", bind(state, ui::handle_ui_asset));
    // An empty tail does not match the catch-all; it still gets the page's 404.
    router->add("GET", "/ui/", bind(state, ui::handle_ui_asset));

    const std::vector<http::Guard> own_page = {require_own_page(state->config.public_url)};
    const std::vector<http::Guard> local = {require_own_page(state->config.public_url),
                                            require_owner(state)};
    add_owner_routes(*router, state, own_page);
    add_local_routes(*router, state, local);
    add_shelf_routes(*router, state, local);
    router->seal();
    return router;
}

}  // namespace velta::routes
