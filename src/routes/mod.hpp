// The route table: every route with its guards and body limit.
#pragma once

#include "app_state.hpp"
#include "router.hpp"

#include <memory>

namespace velta::routes {

std::unique_ptr<http::Router> build_router(std::shared_ptr<const AppState> state);

}  // namespace velta::routes
