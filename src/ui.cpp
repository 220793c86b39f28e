/*
 * Answers requests for the owner page from assets held in memory. A requested path is checked, the
 * asset is looked up by its exact name, and serve_asset builds a 304 or a 200, compressed where
 * the client and the asset allow it. The server's start time stands as the modification time of
 * all assets, since their bytes cannot change during a run. Both handlers end in serve_asset or
 * not_found, and each of these adds the page headers last.
 */
#include "ui.hpp"

#include "app_state.hpp"
#include "http_date.hpp"
#include "routes/media.hpp"  // imf_fixdate

#include <velta_base/ascii.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace velta::ui {
namespace {

constexpr std::string_view kNotFound = R"({"error":"not_found"})";

void add_page_headers(const AppState& state, http::Response& r) {
    r.headers.set("Content-Security-Policy", state.csp);
    // Browsers then keep to the declared Content-Type, so a wrong content_type in an asset breaks
    // a script or style.
    r.headers.set("X-Content-Type-Options", "nosniff");
    r.headers.set("Referrer-Policy", "no-referrer");
}

http::Response not_found(const AppState& state) {
    auto r = http::Response::json(404, std::string(kNotFound));
    add_page_headers(state, r);
    return r;
}

// No NUL, no backslash, and every "/"-separated segment non-empty and
// neither "." nor "..".
bool is_clean_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return false;
    while (true) {
        auto slash = path.find('/');
        // Without a slash the segment is the whole rest, so the last one is tested too. An empty
        // path fails, and so does "fonts/", which leaves an empty segment at its end.
        auto segment = path.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

// Whether the client's copy, dated by If-Modified-Since, is still current:
// nothing changes while the server runs. A date that does not parse counts
// as absent.
bool not_modified_since(const AppState& state, const http::Request& req) {
    auto header = req.headers.get("If-Modified-Since");
    if (!header)
        return false;
    auto date = parse_http_date(trim_ascii(*header));
    if (!date)
        return false;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date->time_since_epoch()).count();
    // Equality counts as current, because a browser sends back the very Last-Modified it was
    // given, which is started_at in whole seconds.
    return seconds >= static_cast<int64_t>(state.started_at);
}

// A q-value of zero ("0", "0.0", "0.000") refuses the coding.
bool zero_quality(std::string_view q) {
    // "0.5" is not zero because of its 5. An empty value does not refuse.
    return !q.empty() && q.front() == '0' && q.find_first_not_of("0.") == std::string_view::npos;
}

// How the Accept-Encoding list answers for `coding`: 1 accepted, 0 refused,
// -1 not named.
int accepts(std::string_view list, std::string_view coding) {
    // The wildcard is only remembered, because an entry naming the coding wins wherever it stands.
    // For "*;q=0, br", "br" gives 1 and "gzip" gives 0.
    int wildcard = -1;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        auto semicolon = item.find(';');
        std::string_view name = trim_ascii(item.substr(0, semicolon));
        bool refused = false;
        if (semicolon != std::string_view::npos) {
            std::string_view param = trim_ascii(item.substr(semicolon + 1));
            if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                refused = zero_quality(trim_ascii(param.substr(2)));
        }
        if (iequals_ascii(name, coding))
            return refused ? 0 : 1;
        if (name == "*")
            wildcard = refused ? 0 : 1;
    }
    return wildcard;
}

}  // namespace

// Both 0 and -1 rule a coding out, hence the test for 1. Weights above zero are not ranked: "gzip,
// br;q=0.5" still gets brotli.
std::string_view choose_encoding(const Asset& asset, std::string_view accept_encoding) {
    if (!asset.brotli.empty() && accepts(accept_encoding, "br") == 1)
        return "br";
    if (!asset.gzip.empty() && accepts(accept_encoding, "gzip") == 1)
        return "gzip";
    return "";
}

const Asset* find_asset(std::string_view name) {
    for (const auto& asset : assets()) {
        if (asset.name == name)
            return &asset;
    }
    // A found pointer refers to the embedded table itself, not to a copy.
    return nullptr;
}

http::Response serve_asset(const AppState& state, const http::Request& req, std::string_view name) {
    const Asset* asset = find_asset(name);
    if (!asset)
        return not_found(state);
    http::Response r;
    // Vary goes out whenever a compressed copy exists, even with a 304 or a plain body, so that a
    // cache does not hand one client's coding to another.
    const bool compressed = !asset->brotli.empty() || !asset->gzip.empty();
    if (compressed)
        r.headers.set("Vary", "Accept-Encoding");
    // "no-cache" lets the browser keep its copy but makes it ask before each use, which the 304
    // below answers without a body.
    r.headers.set("Cache-Control",
                  asset->immutable ? "public, max-age=31536000, immutable" : "no-cache");
    r.headers.set("Last-Modified", routes::imf_fixdate(static_cast<int64_t>(state.started_at)));
    if (not_modified_since(state, req)) {
        r.status = 304;
    } else {
        r.status = 200;
        r.headers.set("Content-Type", asset->content_type);
        auto header = req.headers.get("Accept-Encoding");
        // A request without Accept-Encoding gets the plain bytes.
        const std::string_view coding =
            compressed && header ? choose_encoding(*asset, *header) : std::string_view{};
        if (coding.empty()) {
            r.body = std::string(asset->bytes);
        } else {
            r.headers.set("Content-Encoding", coding);
            r.body = std::string(coding == "br" ? asset->brotli : asset->gzip);
        }
    }
    add_page_headers(state, r);
    return r;
}

Task<http::Response> handle_index(const AppState& state, http::Request& req) {
    co_return serve_asset(state, req, "index.html");
}

Task<http::Response> handle_ui_asset(const AppState& state, http::Request& req) {
    const std::string_view path = req.param("path");
    // Answers like an unknown name, so the reply does not tell the two cases apart.
    if (!is_clean_path(path))
        co_return not_found(state);
    co_return serve_asset(state, req, path);
}

}  // namespace velta::ui
