#include "tmdb/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_tmdb.hpp"
#include "loopback_socket.hpp"
#include "run_process.hpp"
#include "run_task.hpp"
#include "temp_dir.hpp"

namespace velta::tmdb::client_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = TmdbFailure::Kind;
using test_io::run_task;

// ---- Retry-After ----

std::chrono::system_clock::time_point at_unix(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(RetryAfterDuration, Table) {
    // Now is Sun, 06 Nov 1994 08:49:37 GMT.
    const auto now = at_unix(784111777);
    struct Row {
        std::optional<std::string> header;
        std::int64_t seconds;
    };
    const std::vector<Row> rows = {
        {std::nullopt, 1},
        {"", 1},
        {"  ", 1},
        {"0", 1},
        {"1", 1},
        {"7", 7},
        {" 30 ", 30},
        {"60", 60},
        {"61", 60},
        {"120", 60},
        {"99999999999999999999999999", 60},  // saturates
        {"-5", 1},
        {"1.5", 1},
        {"soon", 1},
        {"Sun, 06 Nov 1994 08:50:07 GMT", 30},   // IMF-fixdate, 30 s ahead
        {"Sun, 06 Nov 1994 09:49:37 GMT", 60},   // an hour ahead: clamped
        {"Sun, 06 Nov 1994 08:49:37 GMT", 1},    // now
        {"Sat, 05 Nov 1994 08:49:37 GMT", 1},    // past
        {"Sunday, 06-Nov-94 08:49:47 GMT", 10},  // RFC 850
        {"Sun Nov  6 08:49:57 1994", 20},        // asctime
        {"Sun, 06 Nov 1994 08:50:07 UTC", 1},    // not GMT
        {"Sun, 31 Nov 1994 08:50:07 GMT", 1},    // no such day
        {"Sun, 06 Nov 1994 25:50:07 GMT", 1},
        {"sun, 06 nov 1994 08:50:07 gmt", 1},  // names are case-sensitive
    };
    for (const auto& row : rows) {
        std::optional<std::string_view> header;
        if (row.header)
            header = *row.header;
        EXPECT_EQ(retry_after_duration(header, now), std::chrono::seconds(row.seconds))
            << (row.header ? *row.header : "(none)");
    }
    // A fraction of a second before the date still waits the whole second.
    EXPECT_EQ(retry_after_duration("Sun, 06 Nov 1994 08:49:47 GMT", now + 300ms), 10s);
}

// ---- RateLimiter ----

TEST(RateLimiter, StartPastTheLimitWaitsForTheFirstToLeaveTheWindow) {
    asio::io_context io;
    RateLimiter limiter(3, 200ms);
    std::vector<Clock::duration> starts;
    const auto begin = Clock::now();
    auto four = [&]() -> Task<int> {
        for (int i = 0; i < 4; ++i) {
            co_await limiter.acquire();
            starts.push_back(Clock::now() - begin);
        }
        co_return 0;
    };
    run_task(io, four());
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_LT(starts[2], 150ms);  // the first three go at once
    EXPECT_GE(starts[3], 200ms);  // the fourth waits out the first
    EXPECT_LT(starts[3], 2s);
}

TEST(RateLimiter, ConcurrentStartsShareTheLimit) {
    asio::io_context io;
    RateLimiter limiter(3, 150ms);
    int done = 0;
    const auto begin = Clock::now();
    auto one = [&]() -> Task<void> {
        co_await limiter.acquire();
        ++done;
    };
    for (int i = 0; i < 7; ++i)
        asio::co_spawn(io, one(), asio::detached);
    io.run();
    EXPECT_EQ(done, 7);
    // Starts 4-6 wait one window and the 7th a second one.
    EXPECT_GE(Clock::now() - begin, 300ms);
}

// ---- requests against the fake service ----

const std::string kApiKey = "0123456789abcdef0123456789abcdef";
const std::string kToken = "eyJhbGciOiJIUzI1.eyJhdWQiOiJhYmMi.SflKxwRJSMeKKF2QT4fw";

class TmdbClientTest : public ::testing::Test {
  protected:
    std::shared_ptr<TmdbHttp> http(std::string base, Clock::duration limit = 10s) {
        auto made = TmdbHttp::create(io_.get_executor(), std::move(base), limit);
        if (!made)
            throw std::runtime_error(made.error().message);
        return *made;
    }

    TmdbResult<nlohmann::json> get(const std::shared_ptr<TmdbHttp>& shared, const KeyForm& key,
                                   std::string path, QueryPairs query = {},
                                   bool interactive = false) {
        TmdbClient client(shared, key, interactive);
        return run_task(io_, client.get(std::move(path), std::move(query)));
    }
    TmdbResult<nlohmann::json> get(std::string path, QueryPairs query = {},
                                   bool interactive = false) {
        return get(http(fake_.base_url()), api_key_, std::move(path), std::move(query),
                   interactive);
    }

    asio::io_context io_;
    test_tmdb::FakeTmdb fake_;
    KeyForm api_key_{KeyForm::Kind::api_key, kApiKey};
    KeyForm token_{KeyForm::Kind::read_token, kToken};
};

TEST_F(TmdbClientTest, ApiKeyGoesLastInTheQuery) {
    fake_.answer("/3/search/movie", 200, R"({"results":[{"id":603}]})");
    QueryPairs query = {{"query", "The Matrix"},
                        {"include_adult", "false"},
                        {"language", "ru-RU"},
                        {"year", std::nullopt}};
    auto answer = get("/3/search/movie", query);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["results"][0]["id"], 603);

    auto seen = fake_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/3/search/movie");
    EXPECT_EQ(seen[0].query,
              "query=The%20Matrix&include_adult=false&language=ru-RU&api_key=" + kApiKey);
    EXPECT_EQ(seen[0].headers["accept"], "application/json");
    EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(fake_.port()));
    EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
}

TEST_F(TmdbClientTest, ReadTokenGoesInABearerHeader) {
    fake_.answer("/3/search/tv", 200, R"({"results":[]})");
    QueryPairs query = {{"query", "Матрица"},
                        {"first_air_date_year", std::nullopt},
                        {"x", "Romeo + Juliet & co=1/2"}};
    auto answer = get(http(fake_.base_url()), token_, "/3/search/tv", query);
    ASSERT_TRUE(answer) << answer.error().message;

    auto seen = fake_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query,
              "query=%D0%9C%D0%B0%D1%82%D1%80%D0%B8%D1%86%D0%B0&x=Romeo%20%2B%20Juliet%20%26%20co%"
              "3D1%2F2");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer " + kToken);
    EXPECT_EQ(seen[0].headers["accept"], "application/json");
}

TEST_F(TmdbClientTest, NoQueryMeansNoQuestionMarkWithAToken) {
    fake_.answer("/3/configuration", 200, R"({"images":{}})");
    ASSERT_TRUE(get(http(fake_.base_url()), token_, "/3/configuration"));
    ASSERT_EQ(fake_.seen().size(), 1u);
    EXPECT_EQ(fake_.seen()[0].query, "");
}

TEST_F(TmdbClientTest, StatusesMapToFailureKinds) {
    struct Row {
        int status;
        std::optional<Kind> kind;  // nothing: success
    };
    const std::vector<Row> rows = {
        {200, std::nullopt},      {203, std::nullopt},      {401, Kind::refused},
        {400, Kind::missing},     {404, Kind::missing},     {422, Kind::missing},
        {403, Kind::unavailable}, {500, Kind::unavailable}, {503, Kind::unavailable},
        {302, Kind::unavailable}, {418, Kind::unavailable},
    };
    auto shared = http(fake_.base_url());
    for (const auto& row : rows) {
        std::string path = "/3/status/" + std::to_string(row.status);
        fake_.answer(path, row.status, R"({"status_code":7})");
        auto answer = get(shared, api_key_, path);
        if (!row.kind) {
            EXPECT_TRUE(answer) << row.status;
            continue;
        }
        ASSERT_FALSE(answer) << row.status;
        EXPECT_EQ(answer.error().kind, *row.kind) << row.status;
        EXPECT_NE(answer.error().message.find(std::to_string(row.status)), std::string::npos)
            << answer.error().message;
        // The key travels in the query; it must never reach a log line.
        EXPECT_EQ(answer.error().message.find(kApiKey), std::string::npos)
            << answer.error().message;
    }
    // An unknown path gets the fake's 404.
    auto missing = get(shared, api_key_, "/3/movie/0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::missing);
}

TEST_F(TmdbClientTest, TooManyRequestsIsRetriedAfterRetryAfter) {
    fake_.answer("/3/movie/603", 200, R"({"title":"Матрица"})");
    fake_.answer_times("/3/movie/603", 1, 429, R"({"status_code":25})", {{"Retry-After", "1"}});
    const auto begin = Clock::now();
    auto answer = get("/3/movie/603");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["title"], "Матрица");
    EXPECT_EQ(fake_.count("/3/movie/603"), 2u);
    EXPECT_GE(Clock::now() - begin, 1s);
}

TEST_F(TmdbClientTest, InteractiveClientGetsNoRetry) {
    fake_.answer("/3/movie/603", 200, "{}");
    fake_.answer_times("/3/movie/603", 1, 429, "{}", {{"Retry-After", "30"}});
    auto answer = get("/3/movie/603", {}, /*interactive=*/true);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Kind::unavailable);
    EXPECT_EQ(fake_.count("/3/movie/603"), 1u);
}

TEST_F(TmdbClientTest, FourthTooManyRequestsIsUnavailable) {
    fake_.answer("/3/busy", 429, "{}");  // no Retry-After: one second each
    auto answer = get("/3/busy");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Kind::unavailable);
    EXPECT_EQ(fake_.count("/3/busy"), 4u);
}

TEST_F(TmdbClientTest, BodyThatIsNotAJsonObjectIsUnavailable) {
    for (const char* body : {"<html>secret-bytes</html>", "{\"a\":", "[1,2]", "\"text\""}) {
        fake_.answer("/3/odd", 200, body);
        auto answer = get("/3/odd");
        ASSERT_FALSE(answer) << body;
        EXPECT_EQ(answer.error().kind, Kind::unavailable);
        EXPECT_EQ(answer.error().message.find("secret-bytes"), std::string::npos)
            << answer.error().message;
    }
}

TEST_F(TmdbClientTest, OversizedAnswerIsUnavailable) {
    fake_.answer("/3/big", 200, "{\"a\":\"" + std::string(9 * 1024 * 1024, 'x') + "\"}");
    auto answer = get("/3/big");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Kind::unavailable);
    EXPECT_NE(answer.error().message.find("too large"), std::string::npos)
        << answer.error().message;
}

TEST_F(TmdbClientTest, StalledAnswerTimesOut) {
    fake_.answer("/3/slow", 200, "{}");
    fake_.stall("/3/slow", 20s);
    const auto begin = Clock::now();
    auto answer = get(http(fake_.base_url(), 300ms), api_key_, "/3/slow");
    const auto took = Clock::now() - begin;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Kind::unavailable);
    EXPECT_NE(answer.error().message.find("timed out"), std::string::npos)
        << answer.error().message;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

TEST_F(TmdbClientTest, RefusedConnectionIsUnavailable) {
    // A port that was just free and has no listener.
    uint16_t port = test_net::LoopbackSocket().port();
    auto answer =
        get(http("http://127.0.0.1:" + std::to_string(port)), api_key_, "/3/configuration");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Kind::unavailable);
    EXPECT_NE(answer.error().message.find("connect"), std::string::npos) << answer.error().message;
}

TEST_F(TmdbClientTest, BaseUrlThatIsNoHttpUrlIsUnavailable) {
    for (const char* base : {"not a url", "ftp://127.0.0.1", "http://127.0.0.1:99999",
                             "http://u:p@127.0.0.1", "http://127.0.0.1:0"}) {
        auto answer = get(http(base), api_key_, "/3/configuration");
        ASSERT_FALSE(answer) << base;
        EXPECT_EQ(answer.error().kind, Kind::unavailable) << base;
    }
    EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(TmdbClientTest, BasePathIsKept) {
    fake_.answer("/proxy/3/configuration", 200, "{}");
    ASSERT_TRUE(get(http(fake_.base_url() + "/proxy"), api_key_, "/3/configuration"));
    EXPECT_EQ(fake_.count("/proxy/3/configuration"), 1u);
}

// ---- TLS ----

// A TLS server on 127.0.0.1 that answers every request with {"ok":true}.
class TlsServer {
  public:
    TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key)
        : tls_(asio::ssl::context::tls_server),
          acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        tls_.use_certificate_chain_file(cert.string());
        tls_.use_private_key_file(key.string(), asio::ssl::context::pem);
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsServer() {
        io_.stop();
        thread_.join();
    }
    std::string base_url() const {
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

  private:
    Task<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    Task<void> serve(asio::ip::tcp::socket socket) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
        try {
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            asio::streambuf head;
            co_await asio::async_read_until(stream, head, "\r\n\r\n", asio::use_awaitable);
            std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
            co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
        } catch (const std::exception&) {
            // The client gave up on the certificate: what the refusing tests expect.
        }
    }

    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// Makes a self-signed certificate with the given subjectAltName.
void make_certificate(const std::filesystem::path& dir, const std::string& name,
                      const std::string& san) {
    auto made = velta_test::run_process(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", (dir / (name + ".key")).string(), "-out",
         (dir / (name + ".pem")).string(), "-days", "2", "-subj", "/CN=velta test", "-addext",
         "subjectAltName=" + san},
        {"PATH=/usr/bin:/bin"});
    if (made.status != 0)
        throw std::runtime_error("openssl req failed: " + made.err);
}

// Points OpenSSL's default trust store at one file while alive.
class TrustOnly {
  public:
    explicit TrustOnly(const std::filesystem::path& file) {
        const char* old = ::getenv("SSL_CERT_FILE");
        if (old)
            old_ = old;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustOnly() {
        if (old_)
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

  private:
    std::optional<std::string> old_;
};

TEST_F(TmdbClientTest, HttpsVerifiesTheCertificateAndTheHost) {
    test_fs::TempDir dir("velta-tmdb-tls");
    make_certificate(dir.path(), "good", "IP:127.0.0.1");
    make_certificate(dir.path(), "other", "DNS:other.example");
    {
        TlsServer server(dir.path() / "good.pem", dir.path() / "good.key");
        // Not trusted: the system store does not know it.
        auto untrusted = get(http(server.base_url()), api_key_, "/3/configuration");
        ASSERT_FALSE(untrusted);
        EXPECT_EQ(untrusted.error().kind, Kind::unavailable);
        EXPECT_NE(untrusted.error().message.find("tls handshake"), std::string::npos)
            << untrusted.error().message;

        TrustOnly trust(dir.path() / "good.pem");
        auto trusted = get(http(server.base_url()), api_key_, "/3/configuration");
        ASSERT_TRUE(trusted) << trusted.error().message;
        EXPECT_EQ((*trusted)["ok"], true);
    }
    {
        // Trusted, but issued for another host.
        TlsServer server(dir.path() / "other.pem", dir.path() / "other.key");
        TrustOnly trust(dir.path() / "other.pem");
        auto wrong_host = get(http(server.base_url()), api_key_, "/3/configuration");
        ASSERT_FALSE(wrong_host);
        EXPECT_EQ(wrong_host.error().kind, Kind::unavailable);
    }
}

}  // namespace
}  // namespace velta::tmdb::client_test
