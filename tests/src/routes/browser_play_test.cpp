// Debian's headless Chromium plays a signed file URL of the server in a
// <video> element and seeks to the middle, driven by tests/browser/play_file.mjs
// (scripts/setup.sh installs Chromium, Node and the script's npm packages).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <source_protocol/sign.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io_threads.hpp"
#include "lib.hpp"
#include "media_server.hpp"
#include "run_process.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"
#include "test_media.hpp"

namespace velta::browser_play_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScript = fs::path(VELTA_SOURCE_DIR) / "tests" / "browser" / "play_file.mjs";
const fs::path kHlsScript = fs::path(VELTA_SOURCE_DIR) / "tests" / "browser" / "play_hls.mjs";

// A signed URL of the server, good for an hour: `path` signed for `resource`.
std::string signed_url(const EmbeddedServer& server, const std::string& path,
                       const std::string& resource) {
    const auto& key = server.state().store.signing_key();
    const std::string_view secret(reinterpret_cast<const char*>(key.data()), key.size());
    const std::int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() +
                             3600;
    return "http://127.0.0.1:" + std::to_string(server.port()) + path +
           "?exp=" + std::to_string(exp) +
           "&sig=" + source_protocol::sign_url(secret, resource, exp);
}

std::string signed_file_url(const EmbeddedServer& server, const std::string& id) {
    return signed_url(server, "/api/v1/file/" + id, id);
}

// The start offset of a "bytes=N-" or "bytes=N-M" Range header, or -1.
std::int64_t range_start(const std::string& range) {
    if (!range.starts_with("bytes=") || range.find('-') == std::string::npos)
        return -1;
    return std::strtoll(range.c_str() + 6, nullptr, 10);
}

// A text the script printed; empty when it is missing.
std::string text(const nlohmann::json& seen, const char* key) {
    const auto it = seen.is_object() ? seen.find(key) : seen.end();
    return it != seen.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number the script printed; NaN when it is missing.
double num(const nlohmann::json& seen, const char* key) {
    const auto it = seen.is_object() ? seen.find(key) : seen.end();
    return it != seen.end() && it->is_number() ? it->get<double>()
                                               : std::numeric_limits<double>::quiet_NaN();
}

// A server over one film in a media folder, and the browser scripts run
// against it with a home and temporary folder of their own.
class BrowserPlay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "run scripts/setup.sh";
        ASSERT_TRUE(fs::exists(kScript.parent_path() / "node_modules" / "playwright-core"))
            << "run scripts/setup.sh";
        for (const fs::path& p : {media(), home()})
            fs::create_directories(p);
    }
    void TearDown() override {
        if (server_)
            server_->stop();
    }

    fs::path media() const { return test_server::media_folder(dir_.path()); }
    fs::path home() const { return dir_.path() / "home"; }

    // Starts the server once the media folder holds the film; its file id.
    std::string serve() {
        server_ = test_server::serve_media(dir_.path(), 1);
        return server_ ? server_->state().index->files()->front().id : "";
    }

    // Runs a browser script; the JSON line it printed (null when none).
    nlohmann::json run_script(std::vector<std::string> argv) {
        const char* path = std::getenv("PATH");
        argv.insert(argv.begin(), "node");
        last_ =
            velta_test::run_process(std::move(argv),
                                    {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                     "HOME=" + home().string(), "TMPDIR=" + dir_.path().string()},
                                    60s);
        server_->stop();
        EXPECT_FALSE(last_.timed_out) << last_.err;
        EXPECT_EQ(last_.status, 0) << last_.out << last_.err;
        return nlohmann::json::parse(last_.out, nullptr, /*allow_exceptions=*/false);
    }

    test_fs::TempDir dir_;
    std::unique_ptr<EmbeddedServer> server_;
    velta_test::ProcessResult last_;
};

TEST_F(BrowserPlay, ChromiumPlaysASignedFileUrlAndSeeksToTheMiddle) {
    // 60 s, 7 MB, read at 500 kB/s: the browser cannot have buffered the
    // middle when it seeks there, so the seek is a Range request of its own.
    const fs::path film = media() / "Film (2001).mp4";
    fs::copy_file(test_media::file("long/h264_aac_60s.mp4"), film);
    const auto size = static_cast<std::int64_t>(fs::file_size(film));
    const std::string id = serve();
    ASSERT_FALSE(id.empty());

    const auto seen = run_script({kScript.string(), "--time-limit=30", "--download-rate=500000",
                                  signed_file_url(*server_, id)});
    ASSERT_TRUE(seen.is_object()) << last_.out << last_.err;
    ASSERT_EQ(seen.value("ok", false), true) << last_.out << last_.err;

    // It played from the start.
    EXPECT_NEAR(num(seen, "duration"), 60.0, 0.1);
    EXPECT_LT(num(seen, "startTime"), 0.5);
    EXPECT_GE(num(seen, "playedTo"), num(seen, "startTime") + 0.5);
    // It landed on the seek point and played on from there.
    EXPECT_EQ(num(seen, "seekTo"), 30.0);
    EXPECT_NEAR(num(seen, "seekedTo"), 30.0, 0.5);
    EXPECT_GE(num(seen, "playedAfterSeek"), 30.5);

    // The first request asked for the whole file from byte 0 and got part of
    // it; the seek fetched a later part with a Range of its own.
    const auto requests = seen.value("requests", nlohmann::json::array());
    ASSERT_FALSE(requests.empty()) << last_.out;
    EXPECT_EQ(text(requests[0], "range"), "bytes=0-") << last_.out;
    EXPECT_EQ(num(requests[0], "status"), 206) << last_.out;
    bool fetched_the_middle = false;
    for (const auto& r : requests) {
        const std::int64_t start = range_start(text(r, "range"));
        if (start > 0 && start < size && num(r, "status") == 206)
            fetched_the_middle = true;
    }
    EXPECT_TRUE(fetched_the_middle) << last_.out;
}

// hls.js plays the server's HLS presentation of an MKV (remuxed on demand),
// then seeks to a point it has not buffered (it buffers 4 s ahead) and plays on.
TEST_F(BrowserPlay, HlsJsPlaysTheRemuxedPresentationAndSeeksAhead) {
    ASSERT_TRUE(fs::exists(kHlsScript.parent_path() / "node_modules" / "hls.js"))
        << "run scripts/setup.sh";
    // 60 s with a keyframe every second, as Matroska (the usual remux case).
    const auto to_mkv =
        velta_test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i",
                                 test_media::file("long/h264_aac_60s.mp4").string(), "-c", "copy",
                                 (media() / "Film (2001).mkv").string()},
                                {"PATH=/usr/bin:/bin"}, 60s);
    ASSERT_EQ(to_mkv.status, 0) << to_mkv.err;
    const std::string id = serve();
    ASSERT_FALSE(id.empty());

    const auto seen =
        run_script({kHlsScript.string(), "--time-limit=40", "--seek-to=40",
                    signed_url(*server_, "/api/v1/hls/" + id + "/master.m3u8", "hls:" + id)});
    ASSERT_TRUE(seen.is_object()) << last_.out << last_.err;
    ASSERT_EQ(seen.value("ok", false), true) << last_.out << last_.err;
    EXPECT_TRUE(seen["fatal"].is_null()) << last_.out;
    EXPECT_NEAR(num(seen, "duration"), 60.0, 0.2);
    EXPECT_GE(num(seen, "playedAfterSeek"), 40.5);
    EXPECT_GT(num(seen, "framesAfter"), num(seen, "framesBefore"));
    // It never fetched the segments between its buffer and the seek point.
    const auto segments = seen.value("segments", nlohmann::json::array());
    bool skipped = true;
    for (const auto& n : segments)
        if (n.is_number() && n.get<double>() >= 4 && n.get<double>() <= 8)
            skipped = false;
    EXPECT_TRUE(skipped) << last_.out;
}

// Keyframes 10 s apart in MPEG-TS: segments are cut every 4 s and most of
// them carry an empty fragment. hls.js plays across them and after a seek.
TEST_F(BrowserPlay, HlsJsPlaysAcrossEmptySegments) {
    fs::copy_file(test_media::file("hls/sparse_keys.ts"), media() / "Film (2001).ts");
    const std::string id = serve();
    ASSERT_FALSE(id.empty());
    const auto seen =
        run_script({kHlsScript.string(), "--time-limit=40", "--seek-to=21",
                    signed_url(*server_, "/api/v1/hls/" + id + "/master.m3u8", "hls:" + id)});
    ASSERT_TRUE(seen.is_object()) << last_.out << last_.err;
    ASSERT_EQ(seen.value("ok", false), true) << last_.out << last_.err;
    EXPECT_GE(num(seen, "playedAfterSeek"), 21.5);
    EXPECT_GT(num(seen, "framesAfter"), num(seen, "framesBefore"));
}

}  // namespace
}  // namespace velta::browser_play_test
