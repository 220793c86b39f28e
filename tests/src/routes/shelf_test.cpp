// The shelf routes and the library listing through a running server whose
// TMDB is a fake on 127.0.0.1, with the owner signed in.
#include "routes/shelf.hpp"

#include "clock.hpp"
#include "lib.hpp"
#include "media_server.hpp"
#include "tmdb/shelf.hpp"

#include <source_protocol/digest.hpp>
#include <source_protocol/otp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_tmdb.hpp"
#include "http_client.hpp"
#include "io_threads.hpp"
#include "paired_device.hpp"
#include "run_task.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"

namespace velta::shelf_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Serves both as the key given at start and as the one sent through the API, so a test can compare
// the two ways in.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// A search answer with exactly one result. The original title equals the title, and the date
// carries the year that the file names give in brackets.
std::string search_rows(std::uint64_t id, const std::string& title, const std::string& date) {
    return json{
        {"results",
         json::array(
             {{{"id", id}, {"title", title}, {"original_title", title}, {"release_date", date}}})}}
        .dump();
}

// Members are destroyed in reverse order, so the server goes before the fake TMDB it calls and the
// directory it stores its data in. Keep server_ declared after both.
class ShelfRoutes : public ::testing::Test {
  protected:
    // The two films exist before any server starts, so its first scan finds them; start() waits
    // for exactly this number.
    void SetUp() override {
        media_ = dir_.path() / "media";
        fs::create_directories(media_ / "Films");
        for (const char* rel : {"Films/Alpha (2001).mkv", "Films/Beta (2002).mkv"})
            std::ofstream(media_ / rel) << "x";
        fs::create_directories(dir_.path() / "data");
    }
    void TearDown() override {
        // Null when a start failed or a test has already reset the server.
        if (server_)
            server_->stop();
    }

    // Can run again in one test after the server is reset: the data directory stays, so the second
    // server finds what the first one stored. A failed ASSERT leaves only this helper, not the
    // test that called it.
    void start(const std::string& env_key = "") {
        Config c = test_server::test_config(dir_.path() / "data");
        c.media_dirs = {media_};
        c.tmdb_url = fake_.base_url();
        c.tmdb_key = env_key;
        auto started = EmbeddedServer::start(c);
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
        // The server answers before its scan is done. Waiting for both files lets the tests look
        // up file ids and totals at once.
        ASSERT_TRUE(test_io::spin_until([&] { return state().index->files()->size() == 2; }, 30s));
        // The session is stored under the SHA-256 of the token, while the cookie carries the token
        // itself. The run_task call must succeed before the cookie is of any use.
        const std::string token = source_protocol::generate_token_bytes(32).value();
        ASSERT_TRUE(test_io::run_task(
            state().owner.open_session(source_protocol::sha256_hex(token), now_ms())));
        cookie_ = "Cookie: velta_home_owner=" + token + "\r\n";
    }

    // Valid only while server_ is set, so not between a reset and the next start.
    const AppState& state() const { return server_->state(); }

    test_http::Reply owner(const std::string& method, const std::string& target,
                           const std::string& body = "") {
        // The cookie line already ends in CRLF, so the content type can be appended directly. It
        // is sent only with a body.
        const std::string type = body.empty() ? "" : "Content-Type: application/json\r\n";
        return test_http::request(server_->port(), method, target, cookie_ + type, body);
    }
    test_http::Reply put_key(const std::string& key) {
        return owner("PUT", "/api/local/shelf/key", json{{"key", key}}.dump());
    }
    test_http::Reply put_link(const std::string& id, const std::string& link) {
        return owner("PUT", "/api/local/shelf/files/" + id, json{{"link", link}}.dump());
    }
    // Files with a found identity, read straight from the store.
    int64_t identified() const {
        // Rows whose tmdb_id is null are left out, so a file that was looked up without a match
        // does not count.
        return state().store.with_connection([](Db& db) {
            return db
                .query_one<int64_t>("SELECT COUNT(*) FROM identities WHERE tmdb_id IS NOT NULL")
                .value()
                .value_or(0);
        });
    }
    std::string id_of(const std::string& rel) const { return test_server::file_id(state(), rel); }
    // The library listing of a paired device, as (type, tmdbId) pairs.
    std::vector<std::pair<std::string, std::uint64_t>> listed() {
        // Pairs on the first call and keeps the token, so later calls in the same test list as the
        // same device.
        if (device_.empty())
            device_ = test_server::pair_device(state(), server_->port());
        auto reply = test_http::request(server_->port(), "GET", "/api/v1/library",
                                        "Authorization: Bearer " + device_ + "\r\n");
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::vector<std::pair<std::string, std::uint64_t>> out;
        const json answer = json::parse(reply.body);
        // Keeps the order of the answer, which the tests compare. addedAt is checked here because
        // the pairs do not carry it.
        for (const auto& item : answer["items"]) {
            EXPECT_TRUE(item["addedAt"].is_string());
            out.emplace_back(item["type"], item["tmdbId"]);
        }
        return out;
    }

    test_fs::TempDir dir_;
    fs::path media_;
    test_tmdb::FakeTmdb fake_;
    std::unique_ptr<EmbeddedServer> server_;
    std::string cookie_, device_;
};

TEST_F(ShelfRoutes, SetsChecksAndClearsTheKey) {
    start();
    // Sent without the owner's cookie, which alone must be enough to refuse it.
    auto anonymous = test_http::request(server_->port(), "GET", "/api/local/shelf");
    EXPECT_EQ(anonymous.status, 401);

    struct Row {
        std::string key;
        int tmdb_status;  // answer of /3/configuration; 0: not asked
        int status;
        std::string body;
    };
    // A malformed key is refused without asking TMDB. Of the answers TMDB gives, 401 blames the
    // key, while 503 and 404 count as TMDB being unreachable and leave the key unjudged.
    const std::vector<Row> rows = {
        {"not a key", 0, 400, R"({"error":"bad_key"})"},
        {kKey, 401, 400, R"({"error":"bad_key"})"},
        {kKey, 503, 502, R"({"error":"unreachable"})"},
        {kKey, 404, 502, R"({"error":"unreachable"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key + " " + std::to_string(row.tmdb_status));
        // The fake's count runs on through the rows, so each row checks the growth: one request if
        // TMDB was to be asked, none otherwise.
        const std::size_t asked = fake_.count("/3/configuration");
        if (row.tmdb_status != 0)
            fake_.answer_times("/3/configuration", 1, row.tmdb_status, "{}");
        auto reply = put_key(row.key);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
        EXPECT_EQ(fake_.count("/3/configuration"), asked + (row.tmdb_status != 0 ? 1 : 0));
    }
    // A missing key is a bad key, a key of the wrong JSON type is 422, and an oversized body is
    // 413.
    EXPECT_EQ(owner("PUT", "/api/local/shelf/key", "{}").body, R"({"error":"bad_key"})");
    EXPECT_EQ(owner("PUT", "/api/local/shelf/key", R"({"key":5})").status, 422);
    EXPECT_EQ(
        owner("PUT", "/api/local/shelf/key", json{{"key", std::string(5000, 'a')}}.dump()).status,
        413);
    // None of the refusals above may have stored anything.
    auto status = json::parse(owner("GET", "/api/local/shelf").body);
    EXPECT_EQ(status["key"], json::parse(R"({"set":false,"checkedAt":null})"));

    fake_.answer("/3/configuration", 200, R"({"images":{}})");
    // Taken before the request, so the check time the server reports cannot be earlier.
    const int64_t before = now_ms();
    // The spaces around the key must be trimmed; the query compared below shows that TMDB received
    // it without them.
    auto accepted = put_key(std::string(" ") + kKey + " ");
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    const json key = json::parse(accepted.body);
    EXPECT_EQ(key["key"]["set"], true);
    EXPECT_GE(key["key"]["checkedAt"].get<int64_t>(), before);
    // The saved key kicks the identification round, whose searches may come
    // right after the check: look at the check itself.
    std::string check_query;
    for (const auto& seen : fake_.seen())
        if (seen.path == "/3/configuration")
            check_query = seen.query;
    EXPECT_EQ(check_query, std::string("api_key=") + kKey);

    status = json::parse(owner("GET", "/api/local/shelf").body);
    EXPECT_EQ(status["key"], key["key"]);
    for (const char* name : {"identified", "total", "pending", "stalled", "stalledAt",
                             "unidentified", "unidentifiedTotal"})
        EXPECT_TRUE(status.contains(name)) << name;
    // Both films from SetUp count, whether identified or not.
    EXPECT_EQ(status["total"], 2);

    auto cleared = owner("DELETE", "/api/local/shelf/key");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, R"({"key":{"set":false,"checkedAt":null}})");
}

TEST_F(ShelfRoutes, LinksAFileAndTheLibraryListsIt) {
    start();
    const std::string alpha = id_of("Films/Alpha (2001).mkv");
    const std::string film = "https://www.themoviedb.org/ru/movie/603-the-matrix";
    // Without a key the link cannot be looked up, so even a well-formed one is refused. The
    // request is sent twice only to compare body and status.
    EXPECT_EQ(put_link(alpha, film).body, R"({"error":"no_key"})");
    EXPECT_EQ(put_link(alpha, film).status, 409);

    fake_.answer("/3/configuration", 200, "{}");
    ASSERT_EQ(put_key(kKey).status, 200);
    // The name field is a decoy: the title must come from title, and the year 1999 from the
    // release date.
    fake_.answer("/3/movie/603", 200,
                 R"({"id":603,"title":"Матрица","name":"x","release_date":"1999-03-30"})");
    struct Row {
        std::string id, link;
        int status;
        std::string body;
    };
    // The refusals come first and the accepted link last, so the listing below also shows that
    // they linked nothing. Film 604 has no answer set in the fake, which makes a well-formed link
    // a bad one.
    const std::vector<Row> rows = {
        {alpha, "https://www.themoviedb.org/person/1", 400, R"({"error":"bad_link"})"},
        {alpha, "", 400, R"({"error":"bad_link"})"},
        {"0123456789abcdef", film, 404, R"({"error":"not_found"})"},
        {alpha, "https://www.themoviedb.org/movie/604", 400, R"({"error":"bad_link"})"},
        {alpha, film, 200, R"({"kind":"movie","tmdbId":603,"year":1999,"title":"Матрица"})"},
    };
    for (const Row& row : rows) {
        auto reply = put_link(row.id, row.link);
        EXPECT_EQ(reply.status, row.status) << row.link;
        EXPECT_EQ(reply.body, row.body) << row.link;
    }
    // The second film has neither a link nor a search answer, so it stays out of the listing.
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::uint64_t>>{{"movie", 603}}));

    // The file is already linked to 603, yet the same link asks TMDB again and reports its
    // failure.
    fake_.answer("/3/movie/603", 500, "{}");
    EXPECT_EQ(put_link(alpha, film).body, R"({"error":"unreachable"})");
}

TEST_F(ShelfRoutes, TheRoundIdentifiesFilmsAfterEveryScan) {
    // Set before the start, because a server started with a key may search as soon as its scan
    // ends. The last argument picks the answer by the title in the query.
    fake_.answer("/3/search/movie", 200, search_rows(11, "Alpha", "2001-02-03"), {}, "query=Alpha");
    fake_.answer("/3/search/movie", 200, search_rows(12, "Beta", "2002-02-03"), {}, "query=Beta");
    fake_.answer("/3/search/movie", 200, search_rows(13, "Gamma", "2003-02-03"), {}, "query=Gamma");
    // The seeding line is printed during the start, so the capture has to begin before it.
    testing::internal::CaptureStdout();
    start(kKey);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TMDB key seeded from HOME_SERVER_TMDB_KEY\n"), std::string::npos) << out;

    using Items = std::vector<std::pair<std::string, std::uint64_t>>;
    // Equal first-seen times: the larger id first.
    const Items two = {{"movie", 12}, {"movie", 11}};
    // Identification goes on after the scan that start() waits for. Listing earlier could show one
    // film or none.
    ASSERT_TRUE(test_io::spin_until([&] { return identified() == 2; }, 30s));
    EXPECT_EQ(listed(), two);

    // Added while the server runs, so only the requested rescan brings it in. Being first seen
    // later, it must lead the listing.
    std::ofstream(media_ / "Films/Gamma (2003).mkv") << "x";
    ASSERT_EQ(owner("POST", "/api/local/rescan").status, 200);
    ASSERT_TRUE(test_io::spin_until([&] { return identified() == 3; }, 30s));
    EXPECT_EQ(listed().front(), (std::pair<std::string, std::uint64_t>{"movie", 13}));
    // Two searches in the first round and one for Gamma make three; a fourth would mean an
    // identified film was searched again.
    EXPECT_EQ(fake_.count("/3/search/movie"), 3u) << "each file is searched once";
}

TEST_F(ShelfRoutes, AStartWithAWrongKeyFailsAndKeepsTheStoredOne) {
    start(kKey);
    // The first server must be gone before another opens the same data directory. Its stored key
    // stays there.
    server_->stop();
    server_.reset();

    // Built by hand because start() asserts success, while this start has to fail.
    Config c = test_server::test_config(dir_.path() / "data");
    c.tmdb_url = fake_.base_url();
    c.tmdb_key = "not a key";
    auto started = EmbeddedServer::start(c);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message,
              "HOME_SERVER_TMDB_KEY is not a TMDB key: a v3 API key (32 characters) or a v4 read "
              "token");

    // The silence shows that the stored key survived the failed start: had it been lost or
    // replaced, this start would seed it again and print the line.
    testing::internal::CaptureStdout();
    start(kKey);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("TMDB key"), std::string::npos) << "the same key again: " << out;
    EXPECT_EQ(json::parse(owner("GET", "/api/local/shelf").body)["key"]["set"], true);
}

}  // namespace
}  // namespace velta::shelf_test
