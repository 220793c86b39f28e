#include "routes/local.hpp"

namespace velta::routes {

void add_local_routes(http::Router&, std::shared_ptr<const AppState>,
                      const std::vector<http::Guard>&) {}

}  // namespace velta::routes
