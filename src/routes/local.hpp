// The owner's management routes under /api/local.
#pragma once

#include "app_state.hpp"
#include "router.hpp"

#include <memory>
#include <vector>

namespace velta::routes {

// Every management route, each behind `local` (the own-page and owner guards).
void add_local_routes(http::Router& router, std::shared_ptr<const AppState> state,
                      const std::vector<http::Guard>& local);

}  // namespace velta::routes
