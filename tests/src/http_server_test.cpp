#include "http_server.hpp"

#include "signal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "http_client.hpp"
#include "temp_dir.hpp"

namespace velta::http {
namespace {

using namespace std::chrono_literals;

// A server with a handful of test routes on 127.0.0.1, driven by 4 threads.
class ServerFixture : public ::testing::Test {
  protected:
    void start(ServerOptions options = {}) {
        router_.add("GET", "/hello", [](Request& req) -> Task<Response> {
            co_return Response::text(200, "hello " + req.peer_ip);
        });
        router_.add(
            "POST", "/echo",
            [](Request& req) -> Task<Response> { co_return Response::text(200, req.body); }, {},
            16);
        router_.add("GET", "/stream", [](Request&) -> Task<Response> {
            auto n = std::make_shared<int>(0);
            Response r;
            r.body = StreamBody{[n]() -> Task<std::optional<std::string>> {
                                    if (*n == 3)
                                        co_return std::nullopt;
                                    co_return "piece" + std::to_string((*n)++) + ";";
                                },
                                std::nullopt};
            co_return r;
        });
        router_.add("GET", "/file", [this](Request&) -> Task<Response> {
            int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            Response r;
            r.body = FileBody::adopt(fd, 3, 5);
            co_return r;
        });
        router_.add("GET", "/wait", [this](Request&) -> Task<Response> {
            auto token = signal_.token();
            co_await signal_.wait(token, 25s);
            co_return Response::text(200, "woken");
        });
        router_.add("GET", "/throw", [](Request&) -> Task<Response> {
            throw std::runtime_error("boom");
            co_return Response::empty(200);
        });
        router_.seal();

        file_ = (dir_.path() / "f.bin").string();
        std::ofstream(file_) << "0123456789";

        server_ = std::make_unique<HttpServer>(io_, options);
        auto port = server_->listen("127.0.0.1", 0);
        ASSERT_TRUE(port) << port.error().message;
        port_ = *port;
        asio::co_spawn(io_, server_->run(router_), asio::detached);
        for (int i = 0; i < 4; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        if (server_)
            server_->shutdown();
        signal_.bump_closing();
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }

    bool drain(std::chrono::milliseconds limit) {
        return asio::co_spawn(io_, server_->drain(limit), asio::use_future).get();
    }

    // Declared before the io_context, so suspended handlers die before what they use.
    ChangeSignal signal_;
    Router router_;
    asio::io_context io_{4};
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::unique_ptr<HttpServer> server_;
    std::vector<std::thread> threads_;
    test_fs::TempDir dir_;
    std::string file_;
    uint16_t port_ = 0;
};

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
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, R"({"error":"internal_error"})");

    EXPECT_EQ(test_http::request(port_, "GET", "/nope").status, 404);
    EXPECT_EQ(test_http::request(port_, "DELETE", "/hello").status, 405);
}

TEST_F(ServerFixture, KeepAliveServesSeveralRequestsOnOneConnection) {
    start();
    test_http::Connection c(port_);
    // Two pipelined requests, then a third after the answers.
    c.send(
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: "
        "3\r\n\r\nabc");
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
    c.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 413);

    // With Expect: 100-continue the client hears 100 before it sends the body.
    test_http::Connection e(port_);
    e.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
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
    big.send("GET /hello HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.read_reply().status, 431);
    EXPECT_EQ(test_http::request(port_, "GET", "/hello").status, 200);
}

TEST_F(ServerFixture, StalledAndIdleClientsAreDisconnected) {
    ServerOptions options;
    options.header_timeout = 300ms;
    options.idle_timeout = 300ms;
    start(options);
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

TEST_F(ServerFixture, ConnectionsPastTheCapAreClosed) {
    ServerOptions options;
    options.max_connections = 2;
    start(options);
    test_http::Connection a(port_);
    test_http::Connection b(port_);
    a.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    b.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a.read_reply().status, 200);
    EXPECT_EQ(b.read_reply().status, 200);
    test_http::Connection third(port_);
    EXPECT_TRUE(third.wait_closed(5s));
}

TEST_F(ServerFixture, ShutdownClosesIdleConnectionsAndLetsLongPollsFinish) {
    start();
    test_http::Connection idle(port_);
    idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.read_reply().status, 200);
    test_http::Connection poll(port_);
    poll.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    while (signal_.waiters() == 0)
        std::this_thread::yield();

    server_->shutdown();
    EXPECT_TRUE(idle.wait_closed(5s));
    signal_.bump_closing();  // what the server start does to every long poll
    auto reply = poll.read_reply();
    EXPECT_EQ(reply.body, "woken");
    EXPECT_EQ(reply.header("connection").value_or(""), "close");
    EXPECT_TRUE(drain(3000ms));
    EXPECT_EQ(server_->connection_count(), 0u);
    EXPECT_THROW(test_http::Connection late(port_), std::runtime_error);
}

TEST(HttpServerListen, ReportsAnAddressInUse) {
    asio::io_context io;
    HttpServer first(io);
    auto port = first.listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    HttpServer second(io);
    auto again = second.listen("127.0.0.1", *port);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "listen 127.0.0.1:" + std::to_string(*port) + ": Address already in use");
    auto bad = second.listen("no-such-host.invalid", 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "listen no-such-host.invalid:1: could not resolve to any address");
}

}  // namespace
}  // namespace velta::http
