/*
 * Runs an HttpServer on loopback and talks to it as a client, mostly with raw request text, to
 * check routing, body limits, time-outs, connection caps and shutdown. ServerFixture registers the
 * routes, listens on a free port and lets four threads run the io_context, while the test thread
 * plays the client. Tests call start themselves, once, because the options differ from test to
 * test; TearDown then closes the server, wakes waiting handlers and joins the threads. The last
 * two tests do without the fixture: one runs the server on a Runtime, the other only calls listen.
 */
#include "http_server.hpp"

#include "runtime.hpp"
#include "signal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "http_client.hpp"
#include "temp_dir.hpp"

namespace velta::http::http_server_test {
namespace {

using namespace std::chrono_literals;

// A server with a handful of test routes on 127.0.0.1, driven by 4 threads.
class ServerFixture : public ::testing::Test {
  protected:
    // Order matters here: routes are added and sealed, the file is written and the port is bound
    // before any thread runs the io_context, so no handler can see the fixture half set up.
    void start(ServerOptions options = {}) {
        router_.add("GET", "/hello", [](Request& req) -> Task<Response> {
            co_return Response::text(200, "hello " + req.peer_ip);
        });
        // The empty list means no guards, and 16 is the largest body this route takes: 16 bytes
        // are echoed, 17 get 413.
        router_.add(
            "POST", "/echo",
            [](Request& req) -> Task<Response> { co_return Response::text(200, req.body); }, {},
            16);
        router_.add("GET", "/stream", [](Request&) -> Task<Response> {
            // The counter lives on the heap because the producer is called again for each piece,
            // after the handler's own frame has finished.
            auto n = std::make_shared<int>(0);
            Response r;
            // Each call yields one piece, and nullopt ends the stream: piece0, piece1, piece2,
            // then the end. The nullopt given as the second member of StreamBody leaves the length
            // open, so the answer goes out chunked.
            r.body = StreamBody{[n]() -> Task<std::optional<std::string>> {
                                    if (*n == 3)
                                        co_return std::nullopt;
                                    co_return "piece" + std::to_string((*n)++) + ";";
                                },
                                std::nullopt};
            co_return r;
        });
        // The lambda holds this and reads file_ only when a request comes in, which is why the
        // route can be added before file_ gets its value further down.
        router_.add("GET", "/file", [this](Request&) -> Task<Response> {
            int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            Response r;
            // Offset 3 and length 5 of "0123456789" give "34567". The handler does not close fd
            // itself after handing it to adopt.
            r.body = FileBody::adopt(fd, 3, 5);
            co_return r;
        });
        router_.add("GET", "/wait", [this](Request&) -> Task<Response> {
            auto token = signal_.token();
            // The result of the wait is not looked at, so the answer is "woken" whenever it
            // returns. TearDown bumps the signal so that a test need not sit through the 25 s.
            co_await signal_.wait(token, 25s);
            co_return Response::text(200, "woken");
        });
        router_.add("GET", "/throw", [](Request&) -> Task<Response> {
            throw std::runtime_error("boom");
            // Not reached, but the co_return makes this lambda a coroutine. Without it the
            // exception would leave the plain call itself instead of the awaited task.
            co_return Response::empty(200);
        });
        // Works for longer than the header and write limits of the timing tests.
        router_.add("GET", "/slow", [](Request&) -> Task<Response> {
            // The wait suspends the coroutine on its own executor and does not block one of the
            // four threads, as a sleep would.
            asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
            co_await timer.async_wait(asio::use_awaitable);
            co_return Response::text(200, "slow");
        });
        router_.add("GET", "/slow-stream", [](Request&) -> Task<Response> {
            auto n = std::make_shared<int>(0);
            Response r;
            r.body =
                StreamBody{[n]() -> Task<std::optional<std::string>> {
                               // The first call sees 0, waits a second and yields "late"; the
                               // second sees 1 and ends the stream.
                               if ((*n)++ > 0)
                                   co_return std::nullopt;
                               asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
                               co_await timer.async_wait(asio::use_awaitable);
                               co_return "late";
                           },
                           std::nullopt};
            co_return r;
        });
        router_.add("GET", "/big", [](Request&) -> Task<Response> {
            co_return Response::text(200, std::string(32 << 20, 'b'));
        });
        // Echoes what the server made of the target: the host, or "-" without one, then path and
        // query, separated by spaces.
        router_.add("GET", "/host", [](Request& req) -> Task<Response> {
            co_return Response::text(200, std::string(req.headers.get("host").value_or("-")) + " " +
                                              req.path + " " + req.query);
        });
        // Names no body limit, so the router's default holds; the tests below expect 16384 bytes
        // to pass and 16385 to be refused.
        router_.add("POST", "/sink", [](Request& req) -> Task<Response> {
            co_return Response::text(200, std::to_string(req.body.size()));
        });
        // A guard takes the next handler and returns one that either answers 401 itself or awaits
        // the next. It captures next by value, because the parameter is gone by the time a request
        // arrives.
        auto deny = [](Handler next) -> Handler {
            return [next](Request& req) -> Task<Response> {
                if (!req.headers.contains("authorization"))
                    co_return Response::empty(401);
                co_return co_await next(req);
            };
        };
        router_.add("POST", "/guarded",
                    [this](Request&) -> Task<Response> {
                        ++guarded_calls_;
                        co_return Response::empty(204);
                    },
                    {deny});
        router_.seal();

        file_ = (dir_.path() / "f.bin").string();
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is on hand before the first request.
        std::ofstream(file_) << "0123456789";

        server_ = std::make_unique<HttpServer>(io_, options);
        // Port 0 lets the system choose a free port, so parallel test runs do not collide; the
        // chosen number comes back in the result.
        auto port = server_->listen("127.0.0.1", 0);
        ASSERT_TRUE(port) << port.error().message;
        port_ = *port;
        // Only queued here; it starts once a thread below calls io_.run(). A client may connect
        // before that, as the socket already listens.
        asio::co_spawn(io_, server_->run(router_), asio::detached);
        for (int i = 0; i < 4; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }

    // Shutdown comes first, then waiting handlers are woken, then the io_context is stopped. The
    // joins must come before the members are destroyed: handlers use them, and destroying a
    // joinable std::thread ends the process. A test that did not call start has no server_, hence
    // the check.
    void TearDown() override {
        if (server_)
            server_->shutdown();
        signal_.bump_closing();
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }

    // True once the server holds `n` connections, within `limit`.
    bool wait_connections(size_t n, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (server_->connection_count() != n) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            // The count changes on the server's threads with nothing to wait on here, so it is
            // polled every millisecond until the deadline.
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // A connection whose request was answered. A connection that has just sent
    // its answer is marked idle a moment later, so a newcomer that needs it to
    // make room may be refused first: try again until one is let in.
    std::unique_ptr<test_http::Connection> connect_served(const char* source = nullptr) {
        auto until = std::chrono::steady_clock::now() + 5s;
        while (true) {
            // Every try opens a new connection, and the failed one is destroyed at the end of its
            // round, so it does not hold the slot the next try needs. This line is outside the try
            // block: failure to connect at all fails the test instead of being repeated.
            auto c = std::make_unique<test_http::Connection>(port_, "127.0.0.1", source);
            try {
                c->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
                // A refused connection shows up as a runtime_error from send or read_reply; that,
                // like any status but 200, leads to another try after 10 ms. The result is null if
                // none succeeds before the deadline.
                if (c->read_reply(false, 5s).status == 200)
                    return c;
            } catch (const std::runtime_error&) {
            }
            if (std::chrono::steady_clock::now() >= until)
                return nullptr;
            std::this_thread::sleep_for(10ms);
        }
    }

    // Runs the server's drain on the fixture's threads and blocks the caller for its result. Call
    // it from the test thread only: an I/O thread blocked in get() would be missing from those
    // that must finish the work.
    bool drain(std::chrono::milliseconds limit) {
        return asio::co_spawn(io_, server_->drain(limit), asio::use_future).get();
    }

    // Declared before the io_context, so suspended handlers die before what they use.
    ChangeSignal signal_;
    Router router_;
    asio::io_context io_{4};
    // Keeps io_.run() from returning while nothing is pending, so the threads live until TearDown
    // calls stop().
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::unique_ptr<HttpServer> server_;
    std::vector<std::thread> threads_;
    test_fs::TempDir dir_;
    std::string file_;
    uint16_t port_ = 0;
    // Counts runs of the /guarded handler, to show that the guard keeps requests out. Atomic
    // because server threads raise it while the test thread reads it.
    std::atomic<int> guarded_calls_{0};
};

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_F(ServerFixture, ServesBodiesOfEveryKindAndHeadWithoutBody) {
    start();
    auto hello = test_http::request(port_, "GET", "/hello");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "hello 127.0.0.1");  // the peer address reaches the handler
    EXPECT_TRUE(hello.header("date").has_value());

    auto head = test_http::request(port_, "HEAD", "/hello");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length").value_or(""), "15");
    EXPECT_EQ(head.body, "");

    auto stream = test_http::request(port_, "GET", "/stream");
    EXPECT_EQ(stream.header("transfer-encoding").value_or(""), "chunked");
    EXPECT_EQ(stream.body, "piece0;piece1;piece2;");

    auto file = test_http::request(port_, "GET", "/file");
    EXPECT_EQ(file.header("content-length").value_or(""), "5");
    EXPECT_EQ(file.body, "34567");

    auto boom = test_http::request(port_, "GET", "/throw");
    // The client gets a fixed error body; the exception's own text, "boom", does not appear in it.
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, R"({"error":"internal_error"})");

    EXPECT_EQ(test_http::request(port_, "GET", "/nope").status, 404);
    // A known path with another method is 405, while an unknown path is 404.
    EXPECT_EQ(test_http::request(port_, "DELETE", "/hello").status, 405);
}

TEST_F(ServerFixture, KeepAliveServesSeveralRequestsOnOneConnection) {
    start();
    test_http::Connection c(port_);
    // Two pipelined requests, then a third after the answers.
    c.send(
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: "
        "3\r\n\r\nabc");
    // The second request arrived together with the first, so the server has to keep the bytes it
    // read past the first head. Answers come in request order, and exactly three body bytes must
    // be taken for the third request to parse.
    EXPECT_EQ(c.read_reply().body, "hello 127.0.0.1");
    EXPECT_EQ(c.read_reply().body, "abc");
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto last = c.read_reply();
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.header("connection").value_or(""), "close");
    EXPECT_TRUE(c.wait_closed(5s));
}

TEST_F(ServerFixture, RefusesOversizedBodiesBeforeTheHandler) {
    start();
    auto big = test_http::request(port_, "POST", "/echo", "", std::string(17, 'x'));
    EXPECT_EQ(big.status, 413);
    auto fits = test_http::request(port_, "POST", "/echo", "", std::string(16, 'x'));
    EXPECT_EQ(fits.status, 200);

    // A chunked body is held to the same limit while it is read.
    test_http::Connection c(port_);
    // Each chunk holds hexadecimal a, ten bytes. The first fits the limit of 16; the second would
    // bring the total to 20 and is refused.
    c.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 413);

    // With Expect: 100-continue the client hears 100 before it sends the body.
    test_http::Connection e(port_);
    e.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The interim 100 is read as a reply of its own, and only then is the body sent; the final
    // answer is the next reply.
    EXPECT_EQ(e.read_reply().status, 100);
    e.send("hi");
    EXPECT_EQ(e.read_reply().body, "hi");
}

TEST_F(ServerFixture, MalformedRequestsGet400AndTheServerGoesOn) {
    start();
    const char* bad[] = {
        "NOT A REQUEST\r\n\r\n",
        "GET /hello HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET /hello HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        test_http::Connection c(port_);
        c.send(text);
        auto reply = c.read_reply();
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(c.wait_closed(5s));
    }
    test_http::Connection big(port_);
    // One field of 20000 bytes takes the head over the default size limit, which has its own
    // status, 431. The plain request that follows shows that the server still serves others.
    big.send("GET /hello HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.read_reply().status, 431);
    EXPECT_EQ(test_http::request(port_, "GET", "/hello").status, 200);
}

TEST_F(ServerFixture, StalledAndIdleClientsAreDisconnected) {
    ServerOptions options;
    options.header_timeout = 300ms;
    options.idle_timeout = 300ms;
    start(options);
    // The three clients are open together and cover a half-sent head, no byte at all and an
    // answered request with no successor. The 5 s waits only leave room for slow machines; the
    // limits are 300 ms.
    test_http::Connection half(port_);
    half.send("GET /hello HTTP/1.1\r\nHost: x\r\n");  // never finishes the header
    test_http::Connection silent(port_);              // never sends a byte
    test_http::Connection idle(port_);
    idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.read_reply().status, 200);
    EXPECT_TRUE(half.wait_closed(5s));
    EXPECT_TRUE(silent.wait_closed(5s));
    EXPECT_TRUE(idle.wait_closed(5s));
    EXPECT_EQ(test_http::request(port_, "GET", "/hello").status, 200);
}

TEST_F(ServerFixture, NoHeaderOrWriteLimitRunsWhileTheHandlerWorks) {
    ServerOptions options;
    // Both limits are 300 ms while the handler and the producer each take 1 s, so a limit that
    // kept running during their work would cut the answer off.
    options.header_timeout = 300ms;
    options.write_timeout = 300ms;
    start(options);
    test_http::Connection c(port_);
    c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    auto slow = c.read_reply();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "slow");
    // A stream whose producer is slow is waited for, not timed out as a slow write.
    c.send("GET /slow-stream HTTP/1.1\r\nHost: x\r\n\r\n");
    auto stream = c.read_reply();
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.body, "late");
}

TEST_F(ServerFixture, AClientThatStopsReadingIsDroppedAfterTheWriteLimit) {
    ServerOptions options;
    options.write_timeout = 300ms;
    start(options);
    test_http::Connection c(port_);
    c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");  // 32 MiB, more than socket buffers hold
    // The connection must be counted before drain starts; otherwise drain could find no connection
    // and succeed without the write limit having done anything.
    ASSERT_TRUE(wait_connections(1, 5000ms));
    // The client does not read, so the server's write stalls once the socket buffers are full. The
    // 300 ms limit has to drop the connection for drain to reach zero.
    EXPECT_TRUE(drain(10'000ms));
}

TEST_F(ServerFixture, TheFirstByteOfANextRequestStartsTheHeaderLimit) {
    ServerOptions options;
    options.idle_timeout = 3000ms;
    options.header_timeout = 300ms;
    start(options);
    const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    test_http::Connection idle(port_);
    test_http::Connection one_byte(port_);
    test_http::Connection trickle(port_);
    // One answered request puts all three connections into the idle state, where the 3 s limit
    // applies instead of the 300 ms one.
    for (auto* c : {&idle, &one_byte, &trickle}) {
        c->send(hello);
        EXPECT_EQ(c->read_reply().status, 200);
    }
    // Idle past the header limit: the idle limit holds, and the connection's
    // timer now waits for it.
    EXPECT_FALSE(idle.wait_closed(500ms));
    const auto start = Clock::now();
    one_byte.send("G");
    // A byte every 100 ms, each within the header limit of the one before.
    for (char ch : std::string("GET /hello HTTP/1.1\r\n")) {
        // Doubles as the 100 ms pause between bytes. All 21 bytes would take about 2.1 s, so if
        // each byte renewed the header limit, the connection would outlive the 1500 ms bound
        // below.
        if (trickle.wait_closed(100ms))
            break;
        try {
            trickle.send(std::string(1, ch));
        } catch (const std::runtime_error&) {
            break;  // closed under us
        }
    }
    EXPECT_TRUE(one_byte.wait_closed(3000ms));
    EXPECT_TRUE(trickle.wait_closed(3000ms));
    EXPECT_LT(since(start), 1500ms);  // the header limit, well before the idle limit
    // At most about 0.5 s + 1.5 s have passed since its answer when the checks above hold, still
    // short of the 3 s idle limit.
    EXPECT_FALSE(idle.closed());
    idle.send(hello);
    EXPECT_EQ(idle.read_reply().status, 200);
}

TEST_F(ServerFixture, BodiesAreReadOnlyForAMatchedRouteThatLetsThemIn) {
    start();
    struct Case {
        std::string head;  // the body is never sent
        int status;
    };
    const Case cases[] = {
        {"POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 404},
        {"PUT /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 405},
        {"POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 401},
        {"POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413},
        {"POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 16385\r\n\r\n", 413},
        // Expect: 100-continue hears the refusal instead of 100.
        {"POST /nope HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         404},
        {"POST /guarded HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
         "Content-Length: 5\r\n\r\n",
         401},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n",
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        test_http::Connection conn(port_);
        conn.send(c.head);
        auto reply = conn.read_reply(false, 5s);
        EXPECT_EQ(reply.status, c.status);
        // Without the body the server cannot tell where a next request would start, so it has to
        // announce the close and carry it out.
        EXPECT_EQ(reply.header("connection").value_or(""), "close");
        EXPECT_TRUE(conn.wait_closed(5s));
    }
    // None of the requests carries an Authorization field, so the guard answers each of them and
    // the handler must not have run.
    EXPECT_EQ(guarded_calls_.load(), 0);

    // A refused body that is already here in full is skipped: the connection stays.
    test_http::Connection kept(port_);
    // Head and body go out in one send. The three bytes have to be discarded exactly, or "abc"
    // would be read as the start of the next request line.
    kept.send("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(kept.read_reply().status, 404);
    kept.send(
        "POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(kept.read_reply().status, 401);
    // The /hello handler ignores its body, yet the server must still consume it before the next
    // request on this connection.
    kept.send("GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(kept.read_reply().status, 200);
    kept.send("POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 16384\r\n\r\n" +
              std::string(16384, 's'));
    EXPECT_EQ(kept.read_reply().body, "16384");
    EXPECT_FALSE(kept.closed());

    // A client that sends the refused body anyway still reads the answer.
    test_http::Connection late(port_);
    // Closing a TCP socket with unread input can send a reset, which may destroy an answer the
    // client has not read yet. Here 100000 of 300000 announced bytes are sent before the client
    // reads, and the 404 must still arrive.
    late.send("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" +
              std::string(100000, 'z'));
    EXPECT_EQ(late.read_reply().status, 404);
    try {
        // The server may have closed by now, so a failed send is accepted; either way the
        // connection has to end.
        late.send(std::string(200000, 'z'));
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(late.wait_closed(5s));
}

TEST_F(ServerFixture, AmbiguousFramingIsRefusedAndClosesTheConnection) {
    start();
    // Each carries a second request where a body could be; it must not be served.
    const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string head;
        int status;
    };
    const Case cases[] = {
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 34\r\n\r\n",
         400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 34, 0\r\n\r\n", 400},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"GET /hello HTTP/1.1\r\n\r\n", 400},
        {"GET hello HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /hello HTTP/3.0\r\nHost: x\r\n\r\n", 505},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        test_http::Connection conn(port_);
        // The refused head and the extra request go out together, so the second is already in the
        // server's hands when it decides to refuse the first.
        conn.send(c.head + smuggled);
        auto reply = conn.read_reply(false, 5s);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("connection").value_or(""), "close");
        // Had the extra request been served, this would return its 200; a connection that ends
        // without another reply makes read_reply throw.
        EXPECT_THROW(conn.read_reply(false, 5s), std::runtime_error);  // no second answer
        EXPECT_TRUE(conn.closed());
    }

    // A chunked body refused partway is never skipped: what follows the refusal
    // point could pass for the end of a body and a next request.
    test_http::Connection partway(port_);
    // Hexadecimal 10 is 16 bytes, so the first chunk fills the limit exactly and the second size
    // line breaks it. The refusal falls in the middle of the body, with the extra request behind
    // it.
    partway.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "10\r\n0123456789abcdef\r\n10\r\n\r\n" +
        smuggled);
    EXPECT_EQ(partway.read_reply(false, 5s).status, 413);
    EXPECT_THROW(partway.read_reply(false, 5s), std::runtime_error);

    // Absolute form is served; its authority is the Host the handler sees.
    auto absolute = test_http::request(port_, "GET", "http://media.lan:8420/host?a=b");
    EXPECT_EQ(absolute.status, 200);
    EXPECT_EQ(absolute.body, "media.lan:8420 /host a=b");
}

TEST_F(ServerFixture, AtTheCapTheOldestIdleConnectionMakesRoom) {
    ServerOptions options;
    options.max_connections = 2;
    start(options);
    {
        test_http::Connection idle(port_);  // between requests: may be closed for a newcomer
        idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(idle.read_reply().status, 200);
        test_http::Connection busy(port_);  // in the middle of a head: never closed for one
        busy.send("GET /hello HTTP/1.1\r\n");

        // Both slots are taken by idle and busy. Only idle is between requests, so it is the one
        // to go, and busy can finish its head below.
        auto newcomer = connect_served();
        EXPECT_TRUE(newcomer);
        EXPECT_TRUE(idle.wait_closed(5s));
        busy.send("Host: x\r\n\r\n");
        EXPECT_EQ(busy.read_reply().status, 200);
    }
    // The clients of the block above are gone; waiting for zero keeps their slots from counting in
    // the next part.
    ASSERT_TRUE(drain(5000ms));

    // No connection is idle: a newcomer is refused.
    test_http::Connection a(port_);
    // Connected without sending a byte. Such a connection does not count as idle, so it is not
    // closed to make room either, and the two slots stay taken.
    test_http::Connection b(port_);
    a.send("GET /hello HTTP/1.1\r\n");
    test_http::Connection refused(port_);
    EXPECT_TRUE(refused.wait_closed(5s));
    EXPECT_FALSE(a.closed());
}

TEST_F(ServerFixture, OneAddressCannotTakeEverySlot) {
    ServerOptions options;
    options.max_connections = 8;
    options.max_connections_per_address = 3;
    start(options);
    const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    // The last argument sets the client's source address, which lets one machine appear as two
    // peers on loopback.
    auto from_other = [this] {
        return std::make_unique<test_http::Connection>(port_, "127.0.0.1", "127.0.0.2");
    };
    std::vector<std::unique_ptr<test_http::Connection>> other;
    {
        // 127.0.0.2 holds its three slots with unfinished heads: its next
        // connection is refused, while 127.0.0.1 is served.
        for (int i = 0; i < 3; ++i) {
            other.push_back(from_other());
            other.back()->send("GET /hello HTTP/1.1\r\n");
        }
        // Only three of eight slots are in use, so the refusal can come only from the limit of
        // three per address.
        auto refused = from_other();
        EXPECT_TRUE(refused->wait_closed(5s));
        EXPECT_EQ(test_http::request(port_, "GET", "/hello").status, 200);
        EXPECT_FALSE(other.front()->closed());
        // Closes the client ends, without which the drain below would have to wait for the
        // unfinished heads.
        other.clear();
    }
    ASSERT_TRUE(drain(5000ms));

    // Being the oldest idle connection overall, this one would be closed if the server looked
    // beyond the address that is over its limit.
    test_http::Connection mine(port_);  // 127.0.0.1, idle, older than the others
    mine.send(hello);
    EXPECT_EQ(mine.read_reply().status, 200);
    // Three idle keep-alive connections from 127.0.0.2; a fourth from there
    // closes one of them, never the connection of 127.0.0.1.
    for (int i = 0; i < 3; ++i) {
        other.push_back(from_other());
        other.back()->send(hello);
        EXPECT_EQ(other.back()->read_reply().status, 200);
    }
    // Four of eight slots are taken, so again only the per-address limit applies. The returned
    // connection is closed at the end of this statement.
    EXPECT_TRUE(connect_served("127.0.0.2"));
    int closed = 0;
    for (auto& c : other)
        closed += c->wait_closed(500ms) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    mine.send(hello);
    EXPECT_EQ(mine.read_reply().status, 200);
}

TEST_F(ServerFixture, ShutdownClosesIdleConnectionsAndLetsLongPollsFinish) {
    start();
    test_http::Connection idle(port_);
    idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.read_reply().status, 200);
    test_http::Connection poll(port_);
    poll.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits until the handler is really suspended on the signal; an earlier shutdown could meet a
    // connection whose request has not started yet.
    while (signal_.waiters() == 0)
        std::this_thread::yield();

    server_->shutdown();
    EXPECT_TRUE(idle.wait_closed(5s));
    signal_.bump_closing();  // what the server start does to every long poll
    // The request in progress is answered after shutdown, but with Connection: close, so that
    // drain can reach zero.
    auto reply = poll.read_reply();
    EXPECT_EQ(reply.body, "woken");
    EXPECT_EQ(reply.header("connection").value_or(""), "close");
    EXPECT_TRUE(drain(3000ms));
    EXPECT_EQ(server_->connection_count(), 0u);
    // The listening socket is gone, so connecting itself fails and the constructor throws.
    EXPECT_THROW(test_http::Connection late(port_), std::runtime_error);
}

// A plain function, so that its address can be given to run_blocking and the same code names the
// thread on either side.
std::thread::id current_thread() {
    return std::this_thread::get_id();
}

// "<thread> stays pooled": the handler's thread, whether it resumed there after
// blocking work, and whether that work ran on another thread.
Task<Response> report_thread(Request&) {
    const auto before = current_thread();
    // Runs current_thread as blocking work and resumes with the id of the thread that ran it. A
    // body such as "<id> stays pooled" means the handler resumed on its old thread and the work
    // ran on another.
    const auto pool = co_await run_blocking(&current_thread);
    std::ostringstream out;
    out << before << (current_thread() == before ? " stays" : " moved")
        << (pool == before ? " inline" : " pooled");
    co_return Response::text(200, out.str());
}

// On a Runtime, connections go to its I/O threads, the least busy first, and
// each connection's requests, blocking work included, stay on its thread.
TEST(HttpServerOnRuntime, EachConnectionKeepsOneThreadAndConnectionsSpread) {
    Router router;  // outlives the runtime's tasks
    router.add("GET", "/thread", &report_thread);
    router.seal();
    Runtime runtime({.io_threads = 3, .blocking_threads = 2});
    HttpServer server(runtime.io());
    auto port = server.listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message;
    asio::co_spawn(runtime.io(), server.run(router), asio::detached);
    std::thread runner([&runtime] { runtime.run(); });

    // Keeps every connection open until the end. If each closed before the next came, all threads
    // would look equally free and the connections need not spread.
    std::vector<std::unique_ptr<test_http::Connection>> open;
    std::set<std::string> threads;
    for (int conn = 0; conn < 3; ++conn) {
        open.push_back(std::make_unique<test_http::Connection>(*port));
        std::string first;
        for (int i = 0; i < 3; ++i) {
            open.back()->send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
            const std::string body = open.back()->read_reply().body;
            const auto space = body.find(' ');
            ASSERT_NE(space, std::string::npos) << body;
            // The body is split at its first space: the thread id before it, compared with that of
            // the first request, and the verdict after it, which must be the same for every
            // request.
            EXPECT_EQ(body.substr(space), " stays pooled");
            if (i == 0)
                first = body.substr(0, space);
            EXPECT_EQ(body.substr(0, space), first) << "connection " << conn << ", request " << i;
        }
        threads.insert(first);
    }
    // Three connections and three I/O threads: the set holds each id once, so any shared thread
    // would leave it with fewer than three.
    EXPECT_EQ(threads.size(), 3u);  // one connection on each thread

    // The server is closed while the runtime can still run its tasks; stop then lets run() return,
    // and the join ends before router, runtime and server are destroyed.
    server.shutdown();
    runtime.stop();
    runner.join();
}

TEST(HttpServerListen, ReportsAnAddressInUse) {
    // Not run at any point: listen does its work, name lookup included, before it returns.
    asio::io_context io;
    HttpServer first(io);
    auto port = first.listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    HttpServer second(io);
    auto again = second.listen("127.0.0.1", *port);
    ASSERT_FALSE(again);
    // The message names the host and port that were asked for, followed by the system's text for
    // the error.
    EXPECT_EQ(again.error().message,
              "listen 127.0.0.1:" + std::to_string(*port) + ": Address already in use");
    // An empty host names no address; it never binds every interface.
    struct Case {
        const char* host;
        uint16_t port;
        const char* error;
    };
    const Case cases[] = {
        {"no-such-host.invalid", 1,
         "listen no-such-host.invalid:1: could not resolve to any address"},
        {"", 8420, "listen :8420: could not resolve to any address"},
    };
    for (const auto& c : cases) {
        // The same server object is tried again after each failure, so a failed listen must leave
        // it able to report the next one correctly.
        auto bad = second.listen(c.host, c.port);
        ASSERT_FALSE(bad) << c.host;
        EXPECT_EQ(bad.error().message, c.error);
    }
}

}  // namespace
}  // namespace velta::http::http_server_test
