#include "router.hpp"

#include <algorithm>

namespace velta::http {
namespace {

// "/a/b" → {"a", "b"}; "/" → {""}; "/a/" → {"a", ""}.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

bool method_accepts(std::string_view route_method, std::string_view method) {
    return route_method == "*" || route_method == method ||
           (route_method == "GET" && method == "HEAD");
}

// Reads the body through the connection's hook, then runs the handler; a
// refused body is answered instead.
Task<Response> read_body_then(const Handler& handler, size_t limit, Request& req) {
    if (auto reader = std::move(req.read_body)) {
        req.read_body = nullptr;
        if (auto refusal = co_await reader(req, limit))
            co_return std::move(*refusal);
    }
    co_return co_await handler(req);
}

Handler with_body(Handler handler, size_t limit) {
    return [handler = std::move(handler), limit](Request& req) {
        return read_body_then(handler, limit, req);
    };
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 const std::vector<Guard>& guards, size_t body_limit) {
    Route route;
    route.method = std::string(method);
    route.pattern = std::string(pattern);
    for (auto part : split_path(pattern)) {
        if (part.size() > 3 && part.starts_with("{*") && part.ends_with('}'))
            route.segments.push_back({Segment::tail, std::string(part.substr(2, part.size() - 3))});
        else if (part.size() > 2 && part.front() == '{' && part.back() == '}')
            route.segments.push_back(
                {Segment::param, std::string(part.substr(1, part.size() - 2))});
        else
            route.segments.push_back({Segment::literal, std::string(part)});
    }
    handler = with_body(std::move(handler), body_limit);
    for (auto it = guards.rbegin(); it != guards.rend(); ++it)
        handler = (*it)(std::move(handler));
    route.handler = std::move(handler);
    route.body_limit = body_limit;
    routes_.push_back(std::move(route));
}

void Router::wrap_all(Guard guard) {
    outer_.push_back(std::move(guard));
}

void Router::seal() {
    Handler h = [this](Request& req) { return dispatch(req); };
    for (auto it = outer_.rbegin(); it != outer_.rend(); ++it)
        h = (*it)(std::move(h));
    entry_ = std::move(h);
}

int Router::score(const Route& route, const std::vector<std::string_view>& parts) {
    const auto& segs = route.segments;
    int score = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
        const auto& seg = segs[i];
        if (seg.kind == Segment::tail) {
            // The tail takes the rest of the path and must not be empty.
            bool empty = i >= parts.size() || (parts.size() == i + 1 && parts[i].empty());
            return empty ? -1 : score;
        }
        if (i >= parts.size())
            return -1;
        if (seg.kind == Segment::literal) {
            if (parts[i] != seg.text)
                return -1;
            score += 2;
        } else {
            if (parts[i].empty())
                return -1;
            score += 1;
        }
    }
    return segs.size() == parts.size() ? score : -1;
}

size_t Router::body_limit(std::string_view path) const {
    auto parts = split_path(path);
    int best = -1;
    size_t limit = kDefaultBodyLimit;
    for (const auto& route : routes_) {
        int sc = score(route, parts);
        if (sc > best) {
            best = sc;
            limit = route.body_limit;
        } else if (sc == best && sc >= 0) {
            limit = std::max(limit, route.body_limit);
        }
    }
    return limit;
}

Task<Response> Router::handle(Request& req) const {
    if (entry_)
        co_return co_await entry_(req);
    co_return co_await dispatch(req);
}

Task<Response> Router::dispatch(Request& req) const {
    auto parts = split_path(req.path);
    const Route* route = nullptr;
    int best = -1;
    std::string allow;
    for (const auto& r : routes_) {
        int sc = score(r, parts);
        if (sc < 0)
            continue;
        if (method_accepts(r.method, req.method)) {
            if (sc > best) {
                best = sc;
                route = &r;
            }
            continue;
        }
        if (!allow.empty())
            allow += ", ";
        allow += r.method == "GET" ? std::string("GET, HEAD") : r.method;
    }
    if (!route) {
        if (allow.empty())
            co_return Response::empty(404);
        Response r = Response::empty(405);
        r.headers.set("Allow", allow);
        co_return r;
    }
    req.route = route->pattern;
    req.params.clear();
    for (size_t i = 0; i < route->segments.size(); ++i) {
        const auto& seg = route->segments[i];
        if (seg.kind == Segment::param) {
            req.params[seg.text] = percent_decode(parts[i]);
        } else if (seg.kind == Segment::tail) {
            std::string rest;
            for (size_t k = i; k < parts.size(); ++k) {
                if (k > i)
                    rest += '/';
                rest += parts[k];
            }
            req.params[seg.text] = percent_decode(rest);
        }
    }
    co_return co_await route->handler(req);
}

}  // namespace velta::http
