// The HLS endpoint: one library file as a master playlist, a media playlist,
// an init segment and numbered fMP4 segments, under the signed URL that
// resolve hands out. Any method reaches the handler, which checks it first.
#pragma once

#include "app_state.hpp"
#include "http.hpp"

namespace velta::routes {

Task<http::Response> handle_hls(const AppState& state, http::Request& req);

}  // namespace velta::routes
