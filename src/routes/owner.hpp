// The owner's session routes and the owner guard.
#pragma once

#include "app_state.hpp"
#include "router.hpp"

#include <memory>
#include <vector>

namespace velta::routes {

// A valid owner session, else 401; a refreshed cookie is added to the answer.
http::Guard require_owner(std::shared_ptr<const AppState> state);

// /api/local/state, /login, /logout, /password behind `own_page`.
void add_owner_routes(http::Router& router, std::shared_ptr<const AppState> state,
                      const std::vector<http::Guard>& own_page);

}  // namespace velta::routes
