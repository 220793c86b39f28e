// The owner's TMDB routes under /api/local/shelf: how far identification has
// come, setting and removing the TMDB key, and linking a file to a TMDB work
// by its web address.
#pragma once

#include "app_state.hpp"
#include "http.hpp"
#include "router.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace velta::routes {

// Largest body of the shelf routes: a key is at most 2048 characters and a
// link 500 bytes.
inline constexpr size_t kShelfBodyLimit = 4096;

// The shelf routes, each behind `local` (the own-page and owner guards).
void add_shelf_routes(http::Router& router, std::shared_ptr<const AppState> state,
                      const std::vector<http::Guard>& local);

}  // namespace velta::routes
