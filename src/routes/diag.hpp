// Device diagnostics: the throughput download, and the generic request
// endpoint this server does not offer.
#pragma once

#include "app_state.hpp"
#include "http.hpp"

#include <cstdint>

namespace velta::routes {

// Sizes of the throughput download, in bytes.
inline constexpr uint64_t kDownloadDefaultBytes = 20 * 1024 * 1024;
inline constexpr uint64_t kDownloadMaxBytes = 200 * 1024 * 1024;
// The largest piece of random bytes produced at a time.
inline constexpr uint64_t kDownloadChunkBytes = 64 * 1024;

// GET /api/v1/diag/download?bytes=N: N random bytes (default 20 MiB, at most
// 200 MiB) from the secure random source, produced piece by piece while they
// are sent. A malformed N answers 400 with field "bytes".
Task<http::Response> handle_diag_download(const AppState& state, http::Request& req);

// /api/v1/request, any method: always 404 "not_supported".
Task<http::Response> handle_request(const AppState& state, http::Request& req);

}  // namespace velta::routes
