/*
 * Sends hand-built requests through a Router and checks the status, body, headers, body limit and
 * the order in which guards, body reader and handler ran. The router tests share one sequence: add
 * the routes, seal the table, then pass requests to handle and compare the result with a table of
 * cases. The handlers are small fakes that echo their parameters or append to a trace, so a wrong
 * match shows up in the answer itself. Each request runs to its end on a private io_context, which
 * keeps the tests synchronous. The last two tests need no router and cover typed attachments and
 * percent decoding.
 */
#include "router.hpp"

#include "routes/answers.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velta::http::router_test {
namespace {

// The coroutine works on the caller's req by reference, so req has to live until this returns.
// io.run() comes back only when the context has no work left, so the future is ready by then and
// get() does not block. An exception from a handler is stored in the future and rethrown by get(),
// which fails the calling test.
Response run(const Router& router, Request& req) {
    asio::io_context io;
    auto f = asio::co_spawn(io, router.handle(req), asio::use_future);
    io.run();
    return f.get();
}

// The Request lives in this frame, which is enough because run() finishes the whole chain before
// it returns. Nothing sets read_body here, and routes with a body limit are still expected to
// answer.
Response call(const Router& router, std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    return run(router, req);
}

// The body is the text followed by " key=value" for each parameter in the order params yields
// them. For /api/v1/hls/f1/seg-3.m4s that gives "hls id=f1 resource=seg-3.m4s", so one string
// proves both which route matched and what it captured.
Handler answer(std::string text) {
    return [text](Request& req) -> Task<Response> {
        std::string body = text;
        for (const auto& [k, v] : req.params)
            body += " " + k + "=" + v;
        co_return Response::text(200, body);
    };
}

// std::get throws std::bad_variant_access if the body is held in another form, so such a response
// fails the test instead of comparing as empty text.
std::string body_of(const Response& r) {
    return std::get<std::string>(r.body);
}

TEST(Router, MatchesExactPathsParamsAndTails) {
    Router router;
    router.add("GET", "/api/local/roots", answer("roots"), {}, 4096);
    router.add("POST", "/api/local/roots", answer("add-root"), {}, 4096);
    router.add("POST", "/api/local/requests/{user_code}/approve", answer("approve"));
    router.add("GET", "/api/local/requests", answer("requests"));
    // The star as a method accepts any verb, which the PUT case below relies on.
    router.add("*", "/api/v1/hls/{id}/{resource}", answer("hls"));
    router.add("GET", "/ui/{*path}", answer("ui"));
    router.add("GET", "/", answer("index"));
    router.add("GET", "/api/v1/file/{id}", answer("file-param"));
    // Added after the {id} route on purpose: the literal pattern must win for /api/v1/file/special
    // although the parameter route fits too and came first.
    router.add("GET", "/api/v1/file/special", answer("file-literal"));
    router.seal();

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // A parameter needs a non-empty segment, so "requests//approve" is a 404, and a tail needs at
    // least one character, so "/ui/" is one too. A tail may span slashes: "img/a%20b.png" arrives
    // whole and decoded as "img/a b.png". A path that fits a pattern under the wrong method gives
    // 405 rather than 404. The empty path is treated like "/".
    const Case cases[] = {
        {"GET", "/api/local/roots", 200, "roots"},
        {"HEAD", "/api/local/roots", 200, "roots"},
        {"POST", "/api/local/roots", 200, "add-root"},
        {"GET", "/api/local/roots/", 404, ""},  // no trailing-slash folding
        {"GET", "/api/local/Roots", 404, ""},
        {"GET", "//api/local/roots", 404, ""},
        {"DELETE", "/api/local/roots", 405, ""},
        {"POST", "/api/local/requests/ABCD%2DEFGH/approve", 200, "approve user_code=ABCD-EFGH"},
        {"POST", "/api/local/requests//approve", 404, ""},
        {"GET", "/api/local/requests/ABCD/approve", 405, ""},
        {"PUT", "/api/v1/hls/f1/seg-3.m4s", 200, "hls id=f1 resource=seg-3.m4s"},
        {"GET", "/api/v1/hls/f1", 404, ""},
        {"GET", "/ui/app.js", 200, "ui path=app.js"},
        {"GET", "/ui/img/a%20b.png", 200, "ui path=img/a b.png"},
        {"GET", "/ui/", 404, ""},
        {"GET", "/ui", 404, ""},
        {"GET", "/", 200, "index"},
        {"GET", "", 200, "index"},
        {"GET", "/api/v1/file/special", 200, "file-literal"},
        {"GET", "/api/v1/file/other", 200, "file-param id=other"},
        {"GET", "/nowhere", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = call(router, c.method, c.path);
        EXPECT_EQ(r.status, static_cast<unsigned>(c.status));
        // Rows with an error status leave body as "" only to fill the field; what an error answer
        // contains is not checked here.
        if (c.status == 200) {
            EXPECT_EQ(body_of(r), c.body);
        }
    }
    auto r = call(router, "DELETE", "/api/local/roots");
    // HEAD is listed although no route was added for it, because a GET route answers HEAD as well.
    EXPECT_EQ(r.headers.get("Allow").value_or(""), "GET, HEAD, POST");

    // The limit is found from the path alone, without a method. A route added without a limit, a
    // path with a stray trailing slash and an unknown path all give the default.
    EXPECT_EQ(router.body_limit("/api/local/roots"), 4096u);
    EXPECT_EQ(router.body_limit("/api/local/requests"), kDefaultBodyLimit);
    EXPECT_EQ(router.body_limit("/api/local/roots/"), kDefaultBodyLimit);
    EXPECT_EQ(router.body_limit("/unknown"), kDefaultBodyLimit);
}

// Exact patterns are looked up before the scan: the lookup must give the
// answer the scan gives, for the method too.
TEST(Router, ExactPathsKeepThePrecedenceOfTheScan) {
    // The limits differ from route to route, so the number returned at the end shows which routes
    // were taken into account.
    Router router;
    router.add("GET", "/api/v1/file/special", answer("special-get"), {}, 1000);
    router.add("*", "/api/v1/file/{id}", answer("any"), {}, 9000);
    // Same method and pattern as the first route. It must neither take over the answer nor pull
    // the limit down to 500.
    router.add("GET", "/api/v1/file/special", answer("special-again"), {}, 500);
    router.add("POST", "/api/v1/file/special", answer("special-post"), {}, 2000);
    // Here the exact route takes only DELETE. A GET for the same path has to go on to the {kind}
    // route instead of stopping with a 405.
    router.add("DELETE", "/api/local/items", answer("delete"));
    router.add("GET", "/api/local/{kind}", answer("kind"));
    router.add("GET", "/ui/{*path}", answer("ui"));
    // The exact route comes after the tail route, so the Allow check below expects GET and HEAD
    // ahead of PUT.
    router.add("PUT", "/ui/app.js", answer("ui-put"));
    router.seal();

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // An exact pattern wins only if its method fits as well. Where it does not, the search goes on
    // to the patterns with parameters or tails, and 405 is left for when none of those takes the
    // method either.
    const Case cases[] = {
        {"GET", "/api/v1/file/special", 200, "special-get"},  // the first one added
        {"HEAD", "/api/v1/file/special", 200, "special-get"},
        {"POST", "/api/v1/file/special", 200, "special-post"},
        // No exact route takes PUT: the parameter route does.
        {"PUT", "/api/v1/file/special", 200, "any id=special"},
        {"GET", "/api/local/items", 200, "kind kind=items"},
        {"DELETE", "/api/local/items", 200, "delete"},
        {"GET", "/ui/app.js", 200, "ui path=app.js"},
        {"PUT", "/ui/app.js", 200, "ui-put"},
        {"POST", "/ui/app.js", 405, ""},
        {"PATCH", "/api/local/items", 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = call(router, c.method, c.path);
        EXPECT_EQ(r.status, static_cast<unsigned>(c.status));
        if (c.status == 200) {
            EXPECT_EQ(body_of(r), c.body);
        }
    }
    // Allow lists every route that fits the path, exact or not, in table order.
    EXPECT_EQ(call(router, "PATCH", "/api/local/items").headers.get("Allow").value_or(""),
              "DELETE, GET, HEAD");
    EXPECT_EQ(call(router, "POST", "/ui/app.js").headers.get("Allow").value_or(""),
              "GET, HEAD, PUT");
    // The exact routes of a path set its limit, the largest of them.
    EXPECT_EQ(router.body_limit("/api/v1/file/special"), 2000u);
    // No exact route exists for this path, so the parameter route's 9000 applies. The special path
    // above stays at max(1000, 500, 2000) = 2000 even though the same parameter route fits it.
    EXPECT_EQ(router.body_limit("/api/v1/file/other"), 9000u);
}

// The pattern goes into the log line of a failure, so a parameter route must
// name itself, not the path it was called with nor a shorter route.
TEST(Router, RecordsTheMatchedPatternOnTheRequest) {
    std::string seen;
    auto recording = [&seen](Request& req) -> Task<Response> {
        // Copied into a string of the test's own, because the Request is gone once call() returns
        // and seen is read after that.
        seen = std::string(req.route);
        co_return routes::internal_error(req, "disk I/O error");
    };
    Router router;
    router.add("GET", "/api/local/devices", recording);
    router.add("DELETE", "/api/local/devices/{id}", recording);
    router.add("GET", "/api/v1/file/{id}", recording);
    router.add("GET", "/api/v1/file/special", recording);
    router.add("GET", "/ui/{*path}", recording);
    router.seal();

    struct Case {
        const char* method;
        const char* path;
        const char* route;
    };
    const Case cases[] = {
        {"DELETE", "/api/local/devices/dev_1", "/api/local/devices/{id}"},
        {"GET", "/api/local/devices", "/api/local/devices"},
        {"HEAD", "/api/v1/file/f1", "/api/v1/file/{id}"},
        {"GET", "/api/v1/file/special", "/api/v1/file/special"},
        {"GET", "/ui/img/a.png", "/ui/{*path}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Without this, a case whose handler never ran could pass on the pattern left by the
        // previous one.
        seen.clear();
        testing::internal::CaptureStderr();
        auto r = call(router, c.method, c.path);
        // Ends the capture before the expectations run. GoogleTest allows one stderr capture at a
        // time, so each one must be closed before the next case opens its own.
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(seen, c.route);
        // The method in the log is the one the client sent: the HEAD case expects "HEAD
        // /api/v1/file/{id} failed: ..." although the route was added for GET.
        EXPECT_EQ(logged, std::string(c.method) + " " + c.route + " failed: disk I/O error\n");
    }
}

// Records the order in which guards run; "deny" answers 403 without calling on.
Guard tracing(std::string name, std::vector<std::string>& trace, bool deny = false) {
    // The outer lambda runs when the chain is built, the inner one once per request. The inner
    // lambda is a coroutine that reaches name, deny and next through the lambda object, so that
    // object must stay alive until the request is done. The trace is held by reference and must
    // outlive the router; the tests declare it first for that reason.
    return [name, &trace, deny](Handler next) -> Handler {
        return [name, &trace, deny, next](Request& req) -> Task<Response> {
            // Recorded before next is awaited, so the trace shows the order in which guards are
            // entered, not left.
            trace.push_back(name);
            if (deny)
                co_return Response::text(403, name);
            co_return co_await next(req);
        };
    };
}

TEST(Router, GuardsRunOutermostFirstAndStopTheChain) {
    std::vector<std::string> trace;
    Router router;
    router.wrap_all(tracing("cors", trace));
    Handler handler = [&trace](Request&) -> Task<Response> {
        trace.push_back("handler");
        co_return Response::text(200, "ok");
    };
    // The guards in the list are given from the outside in: "own-page" is entered before "owner",
    // and both come after the guard from wrap_all.
    router.add("GET", "/open", handler, {tracing("own-page", trace), tracing("owner", trace)});
    router.add("GET", "/closed", handler,
               {tracing("own-page", trace), tracing("owner", trace, true)});
    router.seal();

    EXPECT_EQ(call(router, "GET", "/open").status, 200u);
    EXPECT_EQ(trace, (std::vector<std::string>{"cors", "own-page", "owner", "handler"}));

    trace.clear();
    EXPECT_EQ(call(router, "GET", "/closed").status, 403u);
    // The handler is absent from the trace: a guard that answers without awaiting next ends the
    // chain there.
    EXPECT_EQ(trace, (std::vector<std::string>{"cors", "own-page", "owner"}));

    // The outer guard also sees requests that match no route.
    trace.clear();
    EXPECT_EQ(call(router, "GET", "/missing").status, 404u);
    EXPECT_EQ(trace, (std::vector<std::string>{"cors"}));
}

TEST(Router, ReadsTheBodyInsideTheGuardsWithTheRoutesLimit) {
    std::vector<std::string> trace;
    Router router;
    router.wrap_all(tracing("cors", trace));
    Handler handler = [&trace](Request& req) -> Task<Response> {
        // Logs the body as the handler sees it, which proves that it was filled in before the
        // handler started.
        trace.push_back("handler " + req.body);
        co_return Response::text(200, "ok");
    };
    router.add("POST", "/open", handler, {tracing("owner", trace)}, 4096);
    router.add("POST", "/default", handler);
    router.add("POST", "/closed", handler, {tracing("owner", trace, true)});
    router.add("POST", "/refused", handler);
    router.seal();

    // Stands in for the connection: records the limit it was asked for.
    auto send = [&](std::string method, std::string path) {
        Request req;
        req.method = std::move(method);
        req.path = std::move(path);
        // Returning a Response refuses the request, and the handler is then skipped. Returning
        // nullopt means that r.body is filled and the chain may go on.
        req.read_body = [&trace](Request& r, size_t limit) -> Task<std::optional<Response>> {
            trace.push_back("body " + std::to_string(limit));
            if (r.path == "/refused")
                co_return Response::empty(413);
            r.body = "abc";
            co_return std::nullopt;
        };
        // The trace is shared by all cases, so it is emptied here to let each comparison cover one
        // request only.
        trace.clear();
        return run(router, req).status;
    };
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
        std::vector<std::string> trace;
    };
    // For "/open" the body is read after both guards and just before the handler, with the route's
    // own 4096. Routes added without a limit ask for the default, expected here as 16384.
    const Case cases[] = {
        {"POST", "/open", 200, {"cors", "owner", "body 4096", "handler abc"}},
        {"POST", "/default", 200, {"cors", "body 16384", "handler abc"}},
        // Refused, unknown or the wrong method: the body is never read.
        {"POST", "/closed", 403, {"cors", "owner"}},
        {"POST", "/missing", 404, {"cors"}},
        {"GET", "/open", 405, {"cors"}},
        {"POST", "/refused", 413, {"cors", "body 16384"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(send(c.method, c.path), c.status);
        EXPECT_EQ(trace, c.trace);
    }
}

TEST(Http, AttachmentsAreKeptOnePerType) {
    // Both structs have the same layout, so only their types can tell the two slots apart.
    struct Device {
        std::string id;
    };
    struct Session {
        std::string id;
    };
    Request req;
    EXPECT_EQ(req.get<Device>(), nullptr);
    req.attach(Device{"dev_1"});
    EXPECT_EQ(req.get<Session>(), nullptr) << "another type is another slot";
    req.attach(Session{"s_1"});
    req.attach(Device{"dev_2"});  // replaces, does not add
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(req.get<Device>(), nullptr);
    EXPECT_EQ(req.get<Device>()->id, "dev_2");
    ASSERT_NE(req.get<Session>(), nullptr);
    EXPECT_EQ(req.get<Session>()->id, "s_1");
    const Request& view = req;
    // Compares addresses: reading through a const Request must give the very object that was
    // attached, not a copy.
    EXPECT_EQ(view.get<Session>(), req.get<Session>());
}

TEST(Http, PercentDecodeKeepsMalformedEscapes) {
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    // Each escape becomes one raw byte, so a character of two bytes takes two escapes.
    EXPECT_EQ(percent_decode("%D0%BF"), "\xD0\xBF");
    EXPECT_EQ(percent_decode("100%"), "100%");
    // Covers both ways an escape can be malformed: digits that are not hexadecimal, and a string
    // that ends after one digit. The text stays as it was, and nothing is dropped.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    // Lowercase hex digits count too. An escaped slash turns into a real one, so splitting a path
    // before or after decoding gives different segments.
    EXPECT_EQ(percent_decode("%2f"), "/");
}

}  // namespace
}  // namespace velta::http::router_test
