// The owner page: its files, compiled into the program at build time, served
// at "/" and "/ui/{*path}" with the page's security headers and revalidation
// against the start time, compressed when the browser accepts it.
#pragma once

#include "http.hpp"
#include "task.hpp"

#include <span>
#include <string_view>

namespace velta {
struct AppState;
}

namespace velta::ui {

// One embedded file of the page.
struct Asset {
    std::string_view name;  // as requested under /ui/: "app.js", "fonts/display.woff2"
    std::string_view content_type;
    bool immutable;  // fonts: cached for a year without revalidation
    std::string_view bytes;
    // The same bytes compressed, empty when compressing saves too little.
    std::string_view brotli;
    std::string_view gzip;
};

// The content coding to answer with, given the request's Accept-Encoding
// (RFC 9110 §12.5.3): "br" or "gzip" when the client accepts it (q > 0,
// directly or through "*") and the asset has that copy, brotli first; ""
// for the bytes as they are.
std::string_view choose_encoding(const Asset& asset, std::string_view accept_encoding);

// Every embedded asset (generated from ui/ and the font subsets).
std::span<const Asset> assets();

// The asset of exactly that name, or nullptr.
const Asset* find_asset(std::string_view name);

// The answer for the asset `name`: 404 {"error":"not_found"} when there is
// none, 304 when If-Modified-Since is a date not earlier than the start, else
// 200 with its bytes (compressed as `choose_encoding` picks). Every answer carries the page's
// Content-Security-Policy, X-Content-Type-Options and Referrer-Policy.
http::Response serve_asset(const AppState& state, const http::Request& req, std::string_view name);

// GET "/": index.html.
Task<http::Response> handle_index(const AppState& state, http::Request& req);

// GET "/ui/{*path}": the asset named by the decoded path, which must hold no
// NUL and no "\" and have no empty, "." or ".." segment.
Task<http::Response> handle_ui_asset(const AppState& state, http::Request& req);

}  // namespace velta::ui
