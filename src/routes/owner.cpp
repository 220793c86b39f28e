#include "routes/owner.hpp"

namespace velta::routes {

http::Guard require_owner(std::shared_ptr<const AppState>) {
    return [](http::Handler) -> http::Handler {
        return [](http::Request&) -> Task<http::Response> {
            co_return http::Response::json(401, R"({"error":"unauthorized"})");
        };
    };
}

void add_owner_routes(http::Router&, std::shared_ptr<const AppState>,
                      const std::vector<http::Guard>&) {}

}  // namespace velta::routes
