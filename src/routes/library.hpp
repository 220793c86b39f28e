// The device endpoints of the library behind the bearer guard: the listing
// of identified titles, resolve of a work into signed sources and
// subtitles, and whether a work is playable at all.
#pragma once

#include "app_state.hpp"
#include "http.hpp"

namespace velta::routes {

// GET /api/v1/library: one page (limit, offset) of the identified titles;
// 404 "no_shelf" when the state has no shelf.
Task<http::Response> handle_library(const AppState& state, http::Request& req);

// GET /api/v1/resolve: the work's playable sources, best first, with the
// subtitles of the best one (none for intent=probe, which also probes
// nothing); intent=open or play moves the files to the front of the
// subtitle extraction queue. 404 {"available":false} without a source.
Task<http::Response> handle_resolve(const AppState& state, http::Request& req);

// GET /api/v1/progress: whether the work has a playable file.
Task<http::Response> handle_progress(const AppState& state, http::Request& req);

}  // namespace velta::routes
