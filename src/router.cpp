/*
 * Matches request paths against a route table and runs the handler of the best fit. add() prepares
 * the work: it splits the pattern, wraps the handler in body reading and guards, and indexes
 * all-literal patterns. At serving time handle() enters the outer guards built by seal(), which
 * end in dispatch(); that tries the exact index first and falls back to a scored scan. The table
 * has no lock, and running requests refer to its patterns and handlers, so routes and guards must
 * be in place before serving starts.
 */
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
        // Without a slash, substr takes the rest of the path, so even an empty path yields one
        // empty part. The parts are views into the caller's text and must not outlive it.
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
        // A moved-from callable may still test as set, so the hook is cleared to keep a second
        // read from starting.
        req.read_body = nullptr;
        if (auto refusal = co_await reader(req, limit))
            co_return std::move(*refusal);
    }
    co_return co_await handler(req);
}

// Requests without a body go straight to the handler, without a frame of their own.
Handler with_body(Handler handler, size_t limit) {
    // The lambda owns the handler while the body-reading coroutine only refers to it, so the route
    // must stay in place until the response is done.
    return [handler = std::move(handler), limit](Request& req) {
        return req.read_body ? read_body_then(handler, limit, req) : handler(req);
    };
}

// Lets the scan, which is no coroutine itself, return a finished response as a task.
Task<Response> ready(Response res) {
    co_return res;
}

// The path as the exact index keys it: "/a/b" → "a/b", "/" and "" → "".
std::string_view exact_key(std::string_view path) {
    // Drops one slash at most, just as split_path does; the two must agree or the index and the
    // scan would match different paths.
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path;
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 const std::vector<Guard>& guards, size_t body_limit) {
    Route route;
    route.method = std::string(method);
    route.pattern = std::string(pattern);
    for (auto part : split_path(pattern)) {
        // "{*rest}" has 7 characters, so substr(2, 4) gives "rest". A nameless "{*}" is too short
        // for a tail and becomes a parameter called "*", while "{}" stays a literal.
        if (part.size() > 3 && part.starts_with("{*") && part.ends_with('}'))
            route.segments.push_back({Segment::tail, std::string(part.substr(2, part.size() - 3))});
        else if (part.size() > 2 && part.front() == '{' && part.back() == '}')
            route.segments.push_back(
                {Segment::param, std::string(part.substr(1, part.size() - 2))});
        else
            route.segments.push_back({Segment::literal, std::string(part)});
    }
    // Body reading goes on first and so ends up innermost: a guard that refuses returns before any
    // body is read. The guards then wrap in reverse, so {a, b} gives a(b(body(handler))).
    handler = with_body(std::move(handler), body_limit);
    for (auto it = guards.rbegin(); it != guards.rend(); ++it)
        handler = (*it)(std::move(handler));
    route.handler = std::move(handler);
    route.body_limit = body_limit;
    const bool all_literal =
        std::all_of(route.segments.begin(), route.segments.end(),
                    [](const Segment& s) { return s.kind == Segment::literal; });
    // Taken before the push below, size() is the index this route will get. Indexes stay valid
    // when the vector grows, where pointers would not.
    if (all_literal)
        exact_[std::string(exact_key(pattern))].push_back(routes_.size());
    routes_.push_back(std::move(route));
}

void Router::wrap_all(Guard guard) {
    outer_.push_back(std::move(guard));
}

// Later wrap_all() calls have no effect on a chain already built here. The innermost handler
// captures this router, and the reverse loop leaves the first added guard outermost.
void Router::seal() {
    Handler h = [this](Request& req) { return dispatch(req); };
    for (auto it = outer_.rbegin(); it != outer_.rend(); ++it)
        h = (*it)(std::move(h));
    entry_ = std::move(h);
}

// A literal adds 2, a parameter 1 and a tail nothing. For "/a/b" the pattern "/a/b" scores 4,
// "/a/{id}" 3, "/a/{*rest}" 2 and "/{*rest}" 0, so 0 is still a fit.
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
            // An empty part is no parameter value: "/a/" does not fit "/a/{id}".
            if (parts[i].empty())
                return -1;
            score += 1;
        }
    }
    // Path parts left over after the last segment mean no fit.
    return segs.size() == parts.size() ? score : -1;
}

const std::vector<size_t>* Router::exact_routes(std::string_view path) const {
    auto it = exact_.find(exact_key(path));
    return it == exact_.end() ? nullptr : &it->second;
}

size_t Router::body_limit(std::string_view path) const {
    // Exact routes fit best; among equals the largest limit counts.
    if (const auto* exact = exact_routes(path)) {
        size_t limit = 0;
        for (size_t i : *exact)
            limit = std::max(limit, routes_[i].body_limit);
        return limit;
    }
    auto parts = split_path(path);
    int best = -1;
    size_t limit = kDefaultBodyLimit;
    for (const auto& route : routes_) {
        int sc = score(route, parts);
        if (sc > best) {
            best = sc;
            limit = route.body_limit;
        } else if (sc == best && sc >= 0) {
            // Equal fits, such as GET and POST on one pattern, share the larger limit because the
            // method is not known here. The check for sc >= 0 keeps routes that do not fit from
            // tying with the initial -1.
            limit = std::max(limit, route.body_limit);
        }
    }
    return limit;
}

Task<Response> Router::handle(Request& req) const {
    // Before seal() the entry is empty and requests run without the outer guards.
    return entry_ ? entry_(req) : dispatch(req);
}

Task<Response> Router::dispatch(Request& req) const {
    // The first exact route that accepts the method wins, as it would in the scan.
    if (const auto* exact = exact_routes(req.path)) {
        for (size_t i : *exact) {
            const Route& route = routes_[i];
            if (method_accepts(route.method, req.method)) {
                req.route = route.pattern;
                req.params.clear();
                return route.handler(req);
            }
        }
    }
    // Exact routes may exist yet refuse the method; a parameter route could still accept it, and
    // otherwise the scan collects the Allow list.
    return dispatch_by_scan(req);
}

Task<Response> Router::dispatch_by_scan(Request& req) const {
    auto parts = split_path(req.path);
    const Route* route = nullptr;
    int best = -1;
    std::string allow;
    for (const auto& r : routes_) {
        int sc = score(r, parts);
        if (sc < 0)
            continue;
        if (method_accepts(r.method, req.method)) {
            // Strictly greater, so the route added first wins a tie.
            if (sc > best) {
                best = sc;
                route = &r;
            }
            continue;
        }
        if (!allow.empty())
            allow += ", ";
        // A "*" route accepts every method and never gets here. Any text in the list also records
        // that the path is known, which decides between 405 and 404 below.
        allow += r.method == "GET" ? std::string("GET, HEAD") : r.method;
    }
    if (!route) {
        if (allow.empty())
            return ready(Response::empty(404));
        Response r = Response::empty(405);
        r.headers.set("Allow", allow);
        return ready(std::move(r));
    }
    req.route = route->pattern;
    req.params.clear();
    // Segment i lines up with part i, since each segment before a tail takes exactly one part.
    // Decoding waits until after the split, so an encoded slash cannot add a segment.
    for (size_t i = 0; i < route->segments.size(); ++i) {
        const auto& seg = route->segments[i];
        if (seg.kind == Segment::param) {
            req.params[seg.text] = percent_decode(parts[i]);
        } else if (seg.kind == Segment::tail) {
            // Joining restores the original slashes, empty parts included: for "/files/{*p}", the
            // path "/files/a//b%20c" gives "a//b c".
            std::string rest;
            for (size_t k = i; k < parts.size(); ++k) {
                if (k > i)
                    rest += '/';
                rest += parts[k];
            }
            req.params[seg.text] = percent_decode(rest);
        }
    }
    return route->handler(req);
}

}  // namespace velta::http
