// The real route table over a real connection: guards, 404 and 405 answer on
// the head alone, before any of a body is read.
#include "clock.hpp"
#include "lib.hpp"

#include <source_protocol/digest.hpp>
#include <source_protocol/otp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http_client.hpp"
#include "run_task.hpp"
#include "server_fixture.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"

namespace http_guards_test {
namespace {

using namespace std::chrono_literals;

class HttpGuards : public test_server::ServerTest {
  protected:
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
};

TEST_F(HttpGuards, RefusalsComeOnTheHeadWhileTheBodyIsStillOnItsWay) {
    struct Case {
        std::string method_and_path;
        std::string length;
        int status;
    };
    const Case cases[] = {
        {"POST /api/local/rescan", "100000", 401},  // no owner session
        {"POST /nope", "1000000", 404},
        {"PUT /api/v1/health", "1000000", 405},
        {"POST /api/v1/device/code", "2049", 413},  // over the pairing limit
        {"GET /api/v1/me", "100000", 401},          // no device token
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method_and_path);
        test_http::Connection conn(port());
        // Only the first bytes of the body are sent.
        conn.send(c.method_and_path + " HTTP/1.1\r\n" + host() + "Content-Length: " + c.length +
                  "\r\n\r\n" + std::string(10, '{'));
        auto reply = conn.read_reply(false, 5s);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("connection").value_or(""), "close");
        EXPECT_TRUE(conn.wait_closed(5s));
    }
}

TEST_F(HttpGuards, ATargetWithoutALeadingSlashReachesNoRoute) {
    test_http::Connection conn(port());
    conn.send("GET api/local/state HTTP/1.1\r\n" + host() + "\r\n");
    auto reply = conn.read_reply(false, 5s);
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(reply.header("access-control-allow-origin").has_value());
    EXPECT_TRUE(conn.wait_closed(5s));

    // The same route in absolute form is served, and judged by the target's authority.
    auto own = test_http::request(port(), "GET", "http://127.0.0.1/api/local/state");
    EXPECT_EQ(own.status, 200);
    auto foreign = test_http::request(port(), "GET", "http://evil.example.com/api/local/state");
    EXPECT_EQ(foreign.status, 403);
}

// An owner long poll outlasts the header time-out: no limit runs while the
// handler waits.
TEST(HttpDeadlines, AnOwnerLongPollOutlastsTheHeaderLimit) {
    test_fs::TempDir dir;
    velta::http::ServerOptions options;
    options.header_timeout = 300ms;
    auto started = velta::EmbeddedServer::start(test_server::test_config(dir.path()), options);
    ASSERT_TRUE(started) << started.error().message;
    auto& server = **started;
    auto token = source_protocol::generate_token_bytes(32).value();
    ASSERT_TRUE(test_io::run_task(
        server.state().owner.open_session(source_protocol::sha256_hex(token), velta::now_ms())));

    const auto asked = std::chrono::steady_clock::now();
    auto reply = test_http::request(
        server.port(), "GET", "/api/local/requests?wait=1&seen=" + server.state().requests->token(),
        "Cookie: velta_home_owner=" + token + "\r\n");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace http_guards_test
