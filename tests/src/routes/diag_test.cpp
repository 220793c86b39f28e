// The throughput download and the generic request endpoint through a real
// server on 127.0.0.1, called by a paired device.
#include "clock.hpp"
#include "lib.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "paired_device.hpp"
#include "run_task.hpp"
#include "server_fixture.hpp"

namespace velta::diag_test {
namespace {

using nlohmann::json;

// Pairs one device per test, so the tests hold a token the server knows. The base SetUp must run
// first: state() and port() belong to the server it starts.
class DiagTest : public test_server::ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        auth_ = "Authorization: Bearer " + test_server::pair_device(state(), port()) + "\r\n";
    }

    // The query is appended as it stands, so it must bring its own '?'; an empty one asks for the
    // default size.
    test_http::Reply download(const std::string& query, const std::string& method = "GET") {
        return test_http::request(port(), method, "/api/v1/diag/download" + query, auth_);
    }

    std::string auth_;
};

TEST_F(DiagTest, DownloadSendsExactlyTheCountOfRandomBytes) {
    struct Row {
        std::string query;
        size_t length;
    };
    // 65536 and 65537 lie on both sides of 64 KiB. Leading zeros are decimal, so 00012 means 12;
    // of two bytes fields the first counts; with none, 20971520 bytes (20 MiB) are sent.
    const std::vector<Row> rows{
        {"?bytes=1", 1},         {"?bytes=65536", 65536},
        {"?bytes=65537", 65537}, {"?bytes=1000000", 1000000},
        {"?bytes=00012", 12},    {"?other=5&bytes=300&bytes=7", 300},
        {"", 20971520},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.query);
        auto got = download(r.query);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.header("content-type"), "application/octet-stream");
        EXPECT_EQ(got.header("cache-control"), "no-store");
        EXPECT_EQ(got.header("content-length"), std::to_string(r.length));
        EXPECT_EQ(got.header("transfer-encoding"), std::nullopt);
        EXPECT_EQ(got.body.size(), r.length);
    }
    // Past the cap only the cap is sent; HEAD tells without the body.
    auto capped = download("?bytes=999999999", "HEAD");
    // The cap is 200 * 1024 * 1024 = 209715200. 999999999 is still accepted and cut down to it,
    // and so is a count just one byte over.
    EXPECT_EQ(capped.status, 200);
    EXPECT_EQ(capped.header("content-length"), "209715200");
    EXPECT_EQ(download("?bytes=209715201", "HEAD").header("content-length"), "209715200");

    // Random: not zeros, and never the same twice.
    const std::string a = download("?bytes=4096").body;
    const std::string b = download("?bytes=4096").body;
    ASSERT_EQ(a.size(), 4096u);
    EXPECT_NE(a, b);
    EXPECT_NE(std::count(a.begin(), a.end(), '\0'), 4096);
    // A given byte value is missing from 4096 random ones with a chance of about (255/256)^4096,
    // or 1 in 10 million, so nearly all 256 values turn up and 200 leaves ample room.
    EXPECT_GT(std::set<char>(a.begin(), a.end()).size(), 200u);
}

TEST_F(DiagTest, MalformedCountsAndStrangersAreRefused) {
    const std::string bad = R"({"error":"bad_request","field":"bytes"})";
    // 1000000000 is one more than the largest count the test above sees capped; here it is an
    // error instead. %201 decodes to a space and a 1, which is not trimmed.
    for (const std::string query :
         {"?bytes=", "?bytes=0", "?bytes=000", "?bytes=1000000000", "?bytes=-5", "?bytes=+5",
          "?bytes=12a", "?bytes=1.5", "?bytes=%201", "?bytes=99999999999999999999999"}) {
        auto got = download(query);
        EXPECT_EQ(got.status, 400) << query;
        EXPECT_EQ(got.body, bad) << query;
    }
    // The count is valid, so only the missing token can cause this refusal.
    auto stranger = test_http::request(port(), "GET", "/api/v1/diag/download?bytes=5");
    EXPECT_EQ(stranger.status, 401);
    EXPECT_EQ(stranger.body, R"({"error":"unauthorized"})");
}

TEST_F(DiagTest, TheRequestEndpointIsNotOffered) {
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        auto got = test_http::request(port(), method, "/api/v1/request", auth_);
        EXPECT_EQ(got.status, 404) << method;
        EXPECT_EQ(got.body, R"({"error":"not_supported"})") << method;
        // The same path without a token gives 401, so a stranger does not learn that the endpoint
        // is unsupported.
        EXPECT_EQ(test_http::request(port(), method, "/api/v1/request").status, 401) << method;
    }
}

}  // namespace
}  // namespace velta::diag_test
