// The HTTP/2 floods against a real server on 127.0.0.1: frames written by
// hand, each flood must end its own connection (GOAWAY ENHANCE_YOUR_CALM where
// one is sent, then the close) within a few seconds, while another client's
// health requests over HTTP/1.1 and HTTP/2 are answered meanwhile. Also the
// bounds on a request body that still comes after its answer.
#include "lib.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hpack_block.hpp"
#include "http_client.hpp"
#include "run_process.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"

namespace velta::http2_flood_test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kEnhanceYourCalm = 0xb;

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    const auto n = payload.size();
    for (int shift : {16, 8, 0})
        f += static_cast<char>((n >> shift) & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0})
        f += static_cast<char>((stream >> shift) & 0xff);
    return f + payload;
}

std::string be32(uint32_t v) {
    std::string out;
    for (int shift : {24, 16, 8, 0})
        out += static_cast<char>((v >> shift) & 0xff);
    return out;
}

uint32_t read_be32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(s[i]);
    return v;
}

struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream = 0;
    std::string payload;
};

// A client connection that writes frames as given and reads the server's.
class FloodClient {
  public:
    explicit FloodClient(uint16_t port) : conn_(port), host_("127.0.0.1:" + std::to_string(port)) {
        nghttp2_hd_deflate_new(&deflater_, 4096);
    }
    ~FloodClient() { nghttp2_hd_deflate_del(deflater_); }
    FloodClient(const FloodClient&) = delete;
    FloodClient& operator=(const FloodClient&) = delete;

    // The connection preface with a SETTINGS frame of (id, value) pairs.
    static std::string preface(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {}) {
        std::string entries;
        for (auto [id, value] : settings)
            entries +=
                std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xff)} + be32(value);
        return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
               frame(NGHTTP2_SETTINGS, 0, 0, entries);
    }

    // A request's header block, through the library's HPACK coder.
    std::string head(const std::string& method, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& more = {}) {
        std::vector<std::pair<std::string, std::string>> fields{
            {":method", method}, {":scheme", "http"}, {":authority", host_}, {":path", path}};
        fields.insert(fields.end(), more.begin(), more.end());
        return test_h2::hpack_block(deflater_, fields);
    }

    void send(const std::string& bytes) { conn_.send(bytes); }

    // Reads frames until `done` holds for one of them, the server closes, or
    // `limit` passes. True when `done` held.
    bool read_until(const std::function<bool(const Frame&)>& done,
                    std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (buf_.size() >= 9) {
                const size_t n = (static_cast<uint8_t>(buf_[0]) << 16) |
                                 (static_cast<uint8_t>(buf_[1]) << 8) |
                                 static_cast<uint8_t>(buf_[2]);
                if (buf_.size() < 9 + n)
                    break;
                Frame f{static_cast<uint8_t>(buf_[3]), static_cast<uint8_t>(buf_[4]),
                        read_be32(buf_, 5) & 0x7fffffff, buf_.substr(9, n)};
                buf_.erase(0, 9 + n);
                frames_.push_back(f);
                if (done(f))
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (conn_.closed() || left <= 0ms)
                return false;
            buf_ += conn_.read_until_closed(std::min(left, 50ms));
        }
    }
    // True when the server closes within `limit`.
    bool read_to_close(std::chrono::milliseconds limit) {
        read_until([](const Frame&) { return false; }, limit);
        return conn_.closed();
    }

    bool seen(uint8_t type, uint32_t stream) const {
        for (const auto& f : frames_)
            if (f.type == type && f.stream == stream)
                return true;
        return false;
    }

    // The error code of the first GOAWAY read, if one came.
    std::optional<uint32_t> goaway() const {
        for (const auto& f : frames_)
            if (f.type == NGHTTP2_GOAWAY && f.payload.size() >= 8)
                return read_be32(f.payload, 4);
        return std::nullopt;
    }

  private:
    test_http::Connection conn_;
    std::string host_;
    nghttp2_hd_deflater* deflater_ = nullptr;
    std::string buf_;
    std::vector<Frame> frames_;
};

std::vector<std::string> tool_env() {
    return {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
}

class Http2Floods : public ::testing::Test {
  protected:
    void SetUp() override {
        http::ServerOptions options;
        options.write_timeout = 500ms;
        options.body_timeout = 500ms;
        auto started = EmbeddedServer::start(test_server::test_config(dir_.path()), options);
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
    }
    void TearDown() override {
        if (server_)
            server_->stop();
    }

    test_fs::TempDir dir_{"http2-floods"};
    std::unique_ptr<EmbeddedServer> server_;
};

constexpr uint8_t kEndStream = NGHTTP2_FLAG_END_STREAM;
constexpr uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;

std::string repeat(int n, const std::function<std::string(int)>& each) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += each(i);
    return out;
}

TEST_F(Http2Floods, EachFloodEndsItsConnectionAndHealthStillAnswers) {
    using Build = std::function<std::string(FloodClient&)>;
    struct Row {
        const char* name;
        Build frames;  // after the preface, unless they bring their own
        bool goaway;   // GOAWAY(ENHANCE_YOUR_CALM) before the close
    };
    const std::string ping_payload(8, 'p');
    const std::vector<Row> rows{
        {"streams opened and reset at once",
         [](FloodClient& c) {
             return FloodClient::preface() + repeat(600, [&](int i) {
                        const auto id = static_cast<uint32_t>(2 * i + 1);
                        return frame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, id,
                                     c.head("GET", "/api/v1/health")) +
                               frame(NGHTTP2_RST_STREAM, 0, id, be32(NGHTTP2_CANCEL));
                    });
         },
         true},
        {"SETTINGS frames",
         [](FloodClient&) {
             return FloodClient::preface() +
                    repeat(300, [](int) { return frame(NGHTTP2_SETTINGS, 0, 0, ""); });
         },
         true},
        {"PING frames",
         [&](FloodClient&) {
             return FloodClient::preface() +
                    repeat(300, [&](int) { return frame(NGHTTP2_PING, 0, 0, ping_payload); });
         },
         true},
        {"empty DATA frames on a request body",
         [](FloodClient& c) {
             return FloodClient::preface() +
                    frame(NGHTTP2_HEADERS, kEndHeaders, 1, c.head("POST", "/api/v1/device/code")) +
                    repeat(300, [](int) { return frame(NGHTTP2_DATA, 0, 1, ""); });
         },
         true},
        {"empty HEADERS frames",
         [](FloodClient&) {
             return FloodClient::preface() + repeat(300, [](int i) {
                        return frame(NGHTTP2_HEADERS, kEndStream | kEndHeaders,
                                     static_cast<uint32_t>(2 * i + 1), "");
                    });
         },
         true},
        {"a window that never opens",
         [](FloodClient& c) {
             return FloodClient::preface({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}) +
                    frame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, 1,
                          c.head("GET", "/api/v1/health"));
         },
         false},  // closed by the write limit
    };
    const uint16_t port = server_->port();
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FloodClient flood(port);
        const auto start = std::chrono::steady_clock::now();
        flood.send(row.frames(flood));

        EXPECT_EQ(test_http::request(port, "GET", "/api/v1/health").status, 200);
        auto h2 = velta_test::run_process({"curl", "-sS", "--http2-prior-knowledge", "-o",
                                           "/dev/null", "-w", "%{http_code}", health},
                                          tool_env());
        EXPECT_EQ(h2.out, "200") << h2.err;

        EXPECT_TRUE(flood.read_to_close(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        if (row.goaway)
            EXPECT_EQ(flood.goaway(), kEnhanceYourCalm);
        else
            EXPECT_EQ(flood.goaway(), std::nullopt);
    }

    // What browsers send stays far below the bounds: a few of each, then a
    // request answered on the same connection with no GOAWAY.
    FloodClient client(port);
    // Built in order: header blocks share the coder's dynamic table.
    std::string mild = FloodClient::preface();
    for (uint32_t id = 1; id < 40; id += 2) {
        mild += frame(NGHTTP2_PING, 0, 0, ping_payload) + frame(NGHTTP2_SETTINGS, 0, 0, "");
        mild += frame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, id,
                      client.head("GET", "/api/v1/health"));
        mild += frame(NGHTTP2_RST_STREAM, 0, id, be32(NGHTTP2_CANCEL));
    }
    mild += frame(NGHTTP2_HEADERS, kEndHeaders, 41, client.head("POST", "/api/v1/device/code"));
    mild += repeat(20, [](int) { return frame(NGHTTP2_DATA, 0, 41, ""); });
    mild += frame(NGHTTP2_DATA, kEndStream, 41, "{}");
    client.send(mild);
    EXPECT_TRUE(client.read_until(
        [](const Frame& f) { return f.type == NGHTTP2_HEADERS && f.stream == 41; }, 5s));
    EXPECT_EQ(client.goaway(), std::nullopt);
}

// A body over the route's limit is answered 413 at its head while the client
// may still be sending it: a small rest is let in and dropped, a larger one
// or one that never ends gets RST_STREAM(NO_ERROR).
TEST_F(Http2Floods, AnEarlyAnswerLetsASmallRestOfTheBodyIn) {
    struct Row {
        const char* name;
        std::string length;  // announced; the route takes 2048 bytes
        bool send_rest;      // the whole body, after the answer
        bool reset;
    };
    const std::vector<Row> rows{
        {"a small rest that ends", "3000", true, false},
        {"a rest over 64 KiB", "100000", false, true},
        {"a rest that never comes", "3000", false, true},  // after the body time-out
    };
    const uint16_t port = server_->port();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FloodClient c(port);
        const std::string head =
            c.head("POST", "/api/v1/device/code",
                   {{"content-type", "application/json"}, {"content-length", row.length}});
        c.send(FloodClient::preface() + frame(NGHTTP2_HEADERS, kEndHeaders, 1, head));
        ASSERT_TRUE(c.read_until(
            [](const Frame& f) { return f.type == NGHTTP2_HEADERS && f.stream == 1; }, 5s));
        if (row.send_rest)
            c.send(frame(NGHTTP2_DATA, kEndStream, 1, std::string(3000, ' ')));
        if (row.reset) {
            EXPECT_TRUE(c.read_until(
                [](const Frame& f) { return f.type == NGHTTP2_RST_STREAM && f.stream == 1; }, 5s));
        } else {
            // Everything before the PING's acknowledgement has been read.
            c.send(frame(NGHTTP2_PING, 0, 0, std::string(8, 'a')));
            EXPECT_TRUE(c.read_until(
                [](const Frame& f) { return f.type == NGHTTP2_PING && (f.flags & 1); }, 5s));
            EXPECT_FALSE(c.seen(NGHTTP2_RST_STREAM, 1));
        }
        EXPECT_EQ(c.goaway(), std::nullopt);
    }
}

}  // namespace
}  // namespace velta::http2_flood_test
