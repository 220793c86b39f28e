// Exact-path router with "{param}" segments and a final "{*tail}" catch-all.
// Each route carries its guard list (outermost first) and a body limit. The body
// is read only after the route matched and its guards let the request through,
// so unknown paths, wrong methods and refused requests never buffer a body.
#pragma once

#include "http.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velta::http {

// Body limit of routes that do not name one.
inline constexpr size_t kDefaultBodyLimit = 16 * 1024;

class Router {
  public:
    Router() = default;
    // The sealed guard chain refers to the router itself: it stays where it was built.
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // `method` "*" accepts every method; a GET route also answers HEAD. The
    // handler runs with the body read (at most `body_limit` bytes) inside the guards.
    void add(std::string_view method, std::string_view pattern, Handler handler,
             const std::vector<Guard>& guards = {}, size_t body_limit = kDefaultBodyLimit);

    // A guard around every request, matched or not (404 and 405 included).
    // Guards added first are outermost.
    void wrap_all(Guard guard);

    // Largest body the routes of `path` accept (the default for unknown paths).
    size_t body_limit(std::string_view path) const;

    // Routes the request: sets `route` to the matched pattern, fills `params`,
    // runs the guarded handler, or answers 404/405.
    Task<Response> handle(Request& req) const;

    // Freezes the table: builds the outer guard chain. Called once before serving.
    void seal();

  private:
    struct Segment {
        enum Kind { literal, param, tail } kind;
        std::string text;  // literal text or parameter name
    };
    struct Route {
        std::string method;
        std::string pattern;  // as given to add(); requests point at it
        std::vector<Segment> segments;
        Handler handler;  // already wrapped in its guards
        size_t body_limit;
    };

    struct PathHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    // How well the route's pattern fits the path (literal segments count more
    // than parameters), or -1 when it does not fit.
    static int score(const Route& route, const std::vector<std::string_view>& parts);
    // Routes whose pattern is all literal and equals `path`, in table order.
    const std::vector<size_t>* exact_routes(std::string_view path) const;
    Task<Response> dispatch(Request& req) const;
    // The full scan: parameter and tail routes, 404 and 405.
    Task<Response> dispatch_by_scan(Request& req) const;

    std::vector<Route> routes_;
    // All-literal patterns (without the leading "/") to their routes. Such a
    // route outscores every parameter or tail route fitting the same path, so
    // when one of them accepts the method the scan is not needed.
    std::unordered_map<std::string, std::vector<size_t>, PathHash, std::equal_to<>> exact_;
    std::vector<Guard> outer_;
    Handler entry_;
};

}  // namespace velta::http
