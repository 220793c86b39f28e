#include "routes/mod.hpp"

#include "routes/device.hpp"

namespace velta::routes {
namespace {

// Binds a handler of the form f(const AppState&, Request&) to the state.
template <class F>
http::Handler bind(std::shared_ptr<const AppState> state, F f) {
    return [state = std::move(state), f](http::Request& req) { return f(*state, req); };
}

}  // namespace

std::unique_ptr<http::Router> build_router(std::shared_ptr<const AppState> state) {
    auto router = std::make_unique<http::Router>();
    router->add("GET", "/api/v1/health", bind(state, handle_health));
    router->seal();
    return router;
}

}  // namespace velta::routes
