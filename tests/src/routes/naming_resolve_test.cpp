// The naming cases through the resolve endpoint of a running server: the
// files of every case in one media root, each a copy of a small real video
// that the server probes, and each request sent by a paired device.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "http_client.hpp"
#include "io_threads.hpp"
#include "lib.hpp"
#include "media_server.hpp"
#include "naming_cases.hpp"
#include "paired_device.hpp"
#include "sqlite.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"
#include "test_media.hpp"

namespace velta::naming_resolve_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace naming_cases;

using RelSet = std::set<std::string>;

std::string url_encoded(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The resolve request a television sends for the query. Devices always send
// a TMDB id; 1 is one no file of the cases carries.
std::string resolve_target(const WorkQuery& q) {
    std::string t = "/api/v1/resolve?tmdb_id=" + std::to_string(q.tmdb_id.value_or(1));
    t += "&title=" + url_encoded(q.titles.front());
    if (q.tv)
        t += "&type=tv";
    if (q.year)
        t += "&year=" + std::to_string(*q.year);
    if (q.season)
        t += "&season=" + std::to_string(*q.season);
    if (q.episode)
        t += "&episode=" + std::to_string(*q.episode);
    if (q.absolute)
        t += "&absolute_episode=" + std::to_string(*q.absolute);
    return t;
}

class NamingResolve : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const NamingCase& c : kNamingCases) {
            for (const auto& rel : c.files) {
                if (files_.insert(rel).second)
                    test_server::place_media(dir_.path(), rel, "h264_aac.mkv");
            }
        }
        server_ = test_server::serve_media(dir_.path(), files_.size());
        ASSERT_TRUE(server_);
        // The probe round probes every file after the start scan.
        ASSERT_TRUE(test_io::spin_until([&] { return probe_rows() == files_.size(); }, 60s));
        for (const MediaFile& f : *state().index->files())
            rel_of_[f.id] = f.rel;
        auth_ =
            "Authorization: Bearer " + test_server::pair_device(state(), server_->port()) + "\r\n";
    }
    void TearDown() override {
        if (server_)
            server_->stop();
    }

    const AppState& state() const { return server_->state(); }

    std::size_t probe_rows() const {
        return static_cast<std::size_t>(state().store.with_connection([](Db& db) {
            return db.query_one<std::int64_t>("SELECT count(*) FROM probes").value().value_or(0);
        }));
    }

    test_fs::TempDir dir_;
    RelSet files_;
    std::unique_ptr<EmbeddedServer> server_;
    std::map<std::string, std::string> rel_of_;  // file id -> rel
    std::string auth_;
};

TEST_F(NamingResolve, EachRequestFindsItsFiles) {
    // All roots are one here, so a request answers with the files of every
    // case that asks the same.
    std::map<std::string, RelSet> expected;
    for (const NamingCase& c : kNamingCases)
        expected[resolve_target(c.query)].insert(c.found.begin(), c.found.end());

    for (const NamingCase& c : kNamingCases) {
        const std::string target = resolve_target(c.query);
        SCOPED_TRACE(target);
        const auto reply = test_http::request(server_->port(), "GET", target, auth_);
        const RelSet& want = expected[target];
        if (want.empty()) {
            EXPECT_EQ(reply.status, 404) << reply.body;
            EXPECT_EQ(reply.body, R"({"available":false})");
            continue;
        }
        ASSERT_EQ(reply.status, 200) << reply.body;
        RelSet got;
        const json answer = json::parse(reply.body);
        for (const json& s : answer["sources"])
            got.insert(rel_of_[s["id"].get<std::string>()]);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
}  // namespace velta::naming_resolve_test
