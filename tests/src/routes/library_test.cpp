/*
 * Runs the library endpoints of a paired device against a real server that has indexed two small
 * videos. The fixture lays out the media, starts the server, waits for the index, looks up the
 * file ids and pairs a device, and each step needs the one before. The tests then send plain HTTP
 * requests and compare the answers. They also reach into the server's state, to check the
 * signatures of returned links with its own key and to read the order of the subtitle extraction
 * queue.
 */
#include "routes/answers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "http_client.hpp"
#include "io_threads.hpp"
#include "lib.hpp"
#include "media_server.hpp"
#include "paired_device.hpp"
#include "run_task.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"
#include "test_media.hpp"

namespace velta::library_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// 6 * 3600 * 1000 = 21600000 ms.
constexpr int64_t kSixHoursMs = 6 * 3600 * 1000;

// Both paths are relative to the media folder, the form in which id_of looks files up. The first
// file can be matched by title and year, the second by the id in braces.
const char* const kFilm = "Films/The Matrix (1999)/The Matrix (1999).mp4";
const char* const kById = "Films/Arrival {tmdb-329865}.mkv";

// A server over a media folder with a film (and an English sidecar beside
// it) and a file named with its TMDB id; one paired device.
class DeviceLibrary : public ::testing::Test {
  protected:
    // The files must be in place before the server starts, so that its scan finds them.
    void SetUp() override {
        const fs::path media = dir_.path() / "media";
        fs::create_directories(media / "Films/The Matrix (1999)");
        fs::copy_file(test_media::file("h264_aac.mp4"), media / kFilm);
        fs::copy_file(test_media::file("h264_aac.mkv"), media / kById);
        std::ofstream(media / "Films/The Matrix (1999)/The Matrix (1999).en.srt")
            << "1\n00:00:00,000 --> 00:00:01,000\nWake up\n";

        fs::create_directories(dir_.path() / "data");
        Config c = test_server::test_config(dir_.path() / "data");
        c.media_dirs = {media};
        auto started = EmbeddedServer::start(c);
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
        // The scan may still be running when start returns, and id_of needs both files in the
        // index. The sidecar does not count as a file, hence 2 and not 3.
        ASSERT_TRUE(test_io::spin_until([&] { return state().index->files()->size() == 2; }, 30s));
        film_id_ = id_of(kFilm);
        by_id_ = id_of(kById);
        token_ = test_server::pair_device(state(), server_->port());
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and then there may be no server
        // yet.
        if (server_)
            server_->stop();
    }

    const AppState& state() const { return server_->state(); }

    std::string id_of(const std::string& rel) const { return test_server::file_id(state(), rel); }

    // Sends the paired device's token unless the caller gives another one.
    test_http::Reply get(const std::string& target, std::optional<std::string> token = {}) {
        const std::string auth = "Authorization: Bearer " + token.value_or(token_) + "\r\n";
        return test_http::request(server_->port(), "GET", target, auth);
    }

    // Whether the URL's signature holds for `resource` at `when`: 0, else the refusal's status.
    unsigned link_status(const std::string& url, const std::string& resource, int64_t when) const {
        // A URL without '?' is passed on whole, since npos + 1 wraps round to 0.
        const std::string query = url.substr(url.find('?') + 1);
        // The time is an argument, so a test can check the expiry six hours ahead without waiting.
        auto refused =
            routes::verify_signed_query(state().store.signing_key(), resource, query, when);
        return refused ? refused->status : 0;
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    // Declared before the server, so the folder is removed only after the server is destroyed.
    test_fs::TempDir dir_;
    std::unique_ptr<EmbeddedServer> server_;
    std::string film_id_, by_id_, token_;
};

TEST_F(DeviceLibrary, ResolvesAFilmByNameAndYearWithItsSidecar) {
    // The links are signed at some moment between asked_at and answered_at. They must therefore
    // hold just before asked_at plus six hours and be expired at answered_at plus six hours,
    // however long the answer took.
    const int64_t asked_at = now_ms();
    auto reply =
        get("/api/v1/resolve?tmdb_id=603&title=%20The+Matrix%09&year=1999&intent=open"
            "&ui_lang=en&alias=Matrix");
    const int64_t answered_at = now_ms();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const json r = json::parse(reply.body);
    EXPECT_EQ(r["available"], true);
    // The title was sent with a space before it and a tab after it; both are trimmed, and the plus
    // sign became a space.
    EXPECT_EQ(r["title"], "The Matrix");
    ASSERT_EQ(r["sources"].size(), 1u);
    const json& s = r["sources"][0];
    EXPECT_EQ(s["id"], film_id_);
    EXPECT_EQ(s["protocol"], "mp4");
    EXPECT_EQ(s["quality"], 90) << "160x90 test media";
    EXPECT_EQ(s["label"], "90p · mp4");
    EXPECT_EQ(s["size"], fs::file_size(dir_.path() / "media" / kFilm));
    EXPECT_EQ(s["container"], "mp4");
    EXPECT_EQ(s["videoCodec"], "h264");
    EXPECT_EQ(s["audio"], "AAC · 2.0");
    EXPECT_NEAR(s["durationSec"].get<double>(), 4.0, 0.1);
    const std::string url = s["url"];
    EXPECT_EQ(url.substr(0, url.find('?')), base() + "/api/v1/file/" + film_id_);
    // Links expire six hours after the answer, in whole seconds.
    EXPECT_EQ(link_status(url, film_id_, asked_at), 0u);
    // The second taken off allows for an expiry cut to whole seconds.
    EXPECT_EQ(link_status(url, film_id_, asked_at + kSixHoursMs - 1000), 0u);
    EXPECT_EQ(link_status(url, film_id_, answered_at + kSixHoursMs), 410u);

    ASSERT_EQ(r["subtitles"].size(), 1u);
    const json& sub = r["subtitles"][0];
    // The subtitle's id is built from the film's id and a number, 0 for its single sidecar. Its
    // link is signed for this id, not for the film's.
    const std::string sub_id = "s-" + film_id_ + "-0";
    EXPECT_EQ(sub["id"], sub_id);
    EXPECT_EQ(sub["lang"], "en");
    EXPECT_EQ(sub["label"], "English");
    EXPECT_EQ(sub["format"], "vtt");
    const std::string sub_url = sub["url"];
    EXPECT_EQ(sub_url.substr(0, sub_url.find('?')), base() + "/api/v1/subtitle/" + sub_id);
    EXPECT_EQ(link_status(sub_url, sub_id, asked_at), 0u);
    EXPECT_EQ(link_status(sub_url, sub_id, answered_at + kSixHoursMs), 410u);

    // Without a title value there is no title; with intent=probe no subtitles are listed.
    auto probed = get("/api/v1/resolve?tmdb_id=603&title=+&original_title=The+Matrix&intent=probe");
    ASSERT_EQ(probed.status, 200) << probed.body;
    // Compared as text, because it shows that no title stands between the two fields. A title of
    // "+" decodes to a lone space and counts as missing, so the match comes from original_title.
    // The sidecar is still there; only the intent empties the list.
    EXPECT_TRUE(probed.body.starts_with(R"({"available":true,"sources":[{)")) << probed.body;
    EXPECT_TRUE(probed.body.ends_with(R"("subtitles":[]})")) << probed.body;
}

TEST_F(DeviceLibrary, ResolvesAFileByTheIdInItsNameAsHls) {
    // The title matches neither file, so the id in the file name alone decides.
    auto reply = get("/api/v1/resolve?tmdb_id=329865&title=Story+of+Your+Life");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json r = json::parse(reply.body);
    ASSERT_EQ(r["sources"].size(), 1u);
    const json& s = r["sources"][0];
    EXPECT_EQ(s["id"], by_id_);
    EXPECT_EQ(s["protocol"], "hls");
    EXPECT_EQ(s["container"], "mkv");
    const std::string url = s["url"];
    EXPECT_EQ(url.substr(0, url.find('?')), base() + "/api/v1/hls/" + by_id_ + "/master.m3u8");
    // The audio field follows the signed part. The check below gets the query with it included and
    // still accepts the signature.
    EXPECT_TRUE(url.ends_with("&audio=0")) << url;
    // HLS links are signed for "hls:" and the file id, while a direct link is signed for the bare
    // id, so the two kinds are not interchangeable.
    EXPECT_EQ(link_status(url, "hls:" + by_id_, now_ms()), 0u);
    EXPECT_EQ(r["subtitles"], json::array());

    // A device that plays MKV itself gets the file.
    auto direct =
        get("/api/v1/resolve?tmdb_id=329865&title=x&decoder_video=h264"
            "&decoder_audio=aac&decoder_direct=mp4,mkv");
    ASSERT_EQ(direct.status, 200) << direct.body;
    // The protocol is mp4 although the container is MKV: it stands for handing out the file itself
    // instead of an HLS presentation.
    EXPECT_EQ(json::parse(direct.body)["sources"][0]["protocol"], "mp4");
    // One that decodes no H.264 gets nothing.
    auto none = get("/api/v1/resolve?tmdb_id=329865&title=x&decoder_video=hevc");
    // The file matches, but with no source the device can play the answer is the same as for a
    // film that is not there.
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"available":false})");
}

TEST_F(DeviceLibrary, PlayPutsTheFilesAtTheFrontOfTheExtractionQueue) {
    // The first resolve probes the file (unless the probe queue was first).
    ASSERT_EQ(get("/api/v1/resolve?tmdb_id=603&title=The+Matrix").status, 200);
    EXPECT_TRUE(state().subs_queue->front_list().empty()) << "no intent fronts nothing";
    ASSERT_EQ(get("/api/v1/resolve?tmdb_id=603&title=The+Matrix&intent=probe").status, 200);
    EXPECT_TRUE(state().subs_queue->front_list().empty()) << "probe fronts nothing";
    ASSERT_EQ(get("/api/v1/resolve?tmdb_id=329865&title=x&intent=play").status, 200);
    ASSERT_EQ(get("/api/v1/resolve?tmdb_id=603&title=The+Matrix&intent=play").status, 200);
    // Each play goes to the front, so the latest comes first: by_id_ was played first and film_id_
    // pushed it to second place.
    EXPECT_EQ(state().subs_queue->front_list(), (std::vector<std::string>{film_id_, by_id_}));
}

TEST_F(DeviceLibrary, NoMatchAndBadFields) {
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // A film that is not found gives 404 from resolve but 200 with playable false from progress. A
    // missing title is no error, just no match, while a missing tmdb_id is one. The limits are
    // tried on both sides where they matter: an offset of 1000000 passes and 1000001 is refused,
    // and a tmdb_id of 0 or 1000000000 is out of range.
    const Case cases[] = {
        {"/api/v1/resolve?tmdb_id=604&title=Heat&year=1995", 404, R"({"available":false})"},
        {"/api/v1/resolve?tmdb_id=603&title=The+Matrix&year=2010", 404, R"({"available":false})"},
        {"/api/v1/resolve?tmdb_id=603", 404, R"({"available":false})"},
        {"/api/v1/resolve?tmdb_id=603&title=The+Matrix&type=tv&season=1&episode=1", 404,
         R"({"available":false})"},
        {"/api/v1/resolve?tmdb_id=0&title=The+Matrix", 400,
         R"({"error":"bad_request","field":"tmdb_id"})"},
        {"/api/v1/resolve?tmdb_id=1000000000&title=The+Matrix", 400,
         R"({"error":"bad_request","field":"tmdb_id"})"},
        {"/api/v1/resolve?tmdb_id=603&title=The+Matrix&type=series", 400,
         R"({"error":"bad_request","field":"type"})"},
        {"/api/v1/progress?title=The+Matrix", 400, R"({"error":"bad_request","field":"tmdb_id"})"},
        {"/api/v1/progress?tmdb_id=603&title=The+Matrix&season=x", 400,
         R"({"error":"bad_request","field":"season"})"},
        {"/api/v1/progress?tmdb_id=603&title=The+Matrix&runtime=5000", 200,
         R"({"job":null,"playable":true,"token":"playable"})"},
        {"/api/v1/progress?tmdb_id=604&title=Heat", 200,
         R"({"job":null,"playable":false,"token":"none"})"},
        // Without a TMDB key nothing here is identified.
        {"/api/v1/library", 200, R"({"items":[]})"},
        {"/api/v1/library?limit=1000&offset=1000000", 200, R"({"items":[]})"},
        {"/api/v1/library?limit=0", 400, R"({"error":"bad_request","field":"limit"})"},
        {"/api/v1/library?offset=1000001", 400, R"({"error":"bad_request","field":"offset"})"},
    };
    for (const Case& c : cases) {
        // These requests carry the valid token, so a refusal comes from the fields and not from
        // the guard.
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
}

TEST_F(DeviceLibrary, TheBearerGuardRefusesWithoutAKnownToken) {
    // Each path is tried with no header, with a well-formed header holding an unknown token, and
    // with the right token after a lower-case scheme. The queries are valid, so 401 can only come
    // from the guard.
    for (const char* path : {"/api/v1/resolve?tmdb_id=603&title=The+Matrix",
                             "/api/v1/progress?tmdb_id=603&title=The+Matrix", "/api/v1/library"}) {
        auto anonymous = test_http::request(server_->port(), "GET", path);
        EXPECT_EQ(anonymous.status, 401) << path;
        EXPECT_EQ(anonymous.body, R"({"error":"unauthorized"})") << path;
        EXPECT_EQ(get(path, "not-a-device").status, 401) << path;
        auto lower_case = test_http::request(server_->port(), "GET", path,
                                             "Authorization: bearer " + token_ + "\r\n");
        EXPECT_EQ(lower_case.status, 401) << path;
    }
}

}  // namespace
}  // namespace velta::library_test
