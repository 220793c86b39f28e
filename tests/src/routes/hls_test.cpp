// The HLS endpoint of a running server over small real videos: real ffmpeg
// remuxes, real ffmpeg reads the presentation back as a client would, and
// the answers to requests that cannot be served.
#include "routes/hls.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clock.hpp"
#include "http_client.hpp"
#include "io_threads.hpp"
#include "lib.hpp"
#include "media_server.hpp"
#include "resolve.hpp"
#include "run_process.hpp"
#include "run_task.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"
#include "test_media.hpp"

namespace velta::hls_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test media files served, by their name in the library.
const std::map<std::string, std::string> kFiles = {
    {"Films/Clip (2001).mkv", "h264_aac.mkv"},
    {"Films/Dolby (2002).mkv", "hls/h264_ac3.mkv"},
    {"Films/Tail (2006).mp4", "hls/moov_at_end.mp4"},
    {"Films/Sparse (2007).ts", "hls/sparse_keys.ts"},
    {"Films/Long (2003).mp4", "long/h264_aac_60s.mp4"},
    {"Films/Old (2004).avi", "mpeg4.avi"},
    {"Films/Broken (2005).mkv", "not_media.mp4"},
};

class HlsEndpoint : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& [rel, source] : kFiles)
            test_server::place_media(dir_.path(), rel, source);
        server_ = test_server::serve_media(dir_.path(), kFiles.size());
        ASSERT_TRUE(server_);
    }
    void TearDown() override {
        if (server_)
            server_->stop();
    }

    const AppState& state() const { return server_->state(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    std::string id_of(const std::string& rel) const { return test_server::file_id(state(), rel); }

    // The signed URL of one resource of the file's presentation, with the
    // extra query appended.
    std::string url(const std::string& rel, const std::string& resource,
                    const std::string& extra = "") const {
        const auto& key = state().store.signing_key();
        const LinkSigner links{
            base(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
            now_ms()};
        const std::string id = id_of(rel);
        return links.url("/api/v1/hls/" + id + "/" + resource, "hls:" + id) + extra;
    }
    // The signed query ("exp=…&sig=…") of the file's presentation.
    std::string signed_query(const std::string& rel) const {
        const std::string u = url(rel, "master.m3u8");
        return u.substr(u.find('?') + 1);
    }
    std::string target(const std::string& rel, const std::string& resource,
                       const std::string& extra = "") const {
        return url(rel, resource, extra).substr(base().size());
    }

    test_http::Reply get(const std::string& target, const std::string& method = "GET") {
        return test_http::request(server_->port(), method, target);
    }

    test_fs::TempDir dir_;
    std::unique_ptr<EmbeddedServer> server_;
};

// The duration ffmpeg reads from a whole presentation, copied to nowhere.
double read_through(const std::string& master, std::string& errors) {
    // -copyts: ffmpeg's HLS reader otherwise takes audio and video far apart
    // in one long segment for a discontinuity and shifts every timestamp.
    auto r = velta_test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-copyts", "-i", master,
                                      "-c", "copy", "-f", "null", "-progress", "pipe:1", "-"},
                                     {"PATH=/usr/bin:/bin"}, 60s);
    errors = r.err;
    if (r.status != 0)
        errors += " (exit " + std::to_string(r.status) + ")";
    double seconds = -1;
    for (std::size_t at = r.out.find("out_time_us="); at != std::string::npos;
         at = r.out.find("out_time_us=", at + 1))
        seconds = std::stod(r.out.substr(at + 12)) / 1e6;
    return seconds;
}

TEST_F(HlsEndpoint, FfmpegReadsTheWholePresentation) {
    struct Case {
        std::string rel;
        double duration;
    };
    const Case cases[] = {
        {"Films/Clip (2001).mkv", 4.0},
        // AC-3 made AAC.
        {"Films/Dolby (2002).mkv", 4.0},
        // Its index after the media.
        {"Films/Tail (2006).mp4", 4.0},
        {"Films/Long (2003).mp4", 60.0},
        // Keyframes 10 s apart in uniform 4-s segments: most are empty.
        {"Films/Sparse (2007).ts", 30.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        std::string errors;
        const double read = read_through(url(c.rel, "master.m3u8"), errors);
        EXPECT_EQ(errors, "");
        EXPECT_NEAR(read, c.duration, 0.1);
    }
}

TEST_F(HlsEndpoint, PlaylistsOfAKeyframeIndexedFile) {
    const std::string clip = "Films/Clip (2001).mkv";
    // One signing, so that both requests carry the same expiry.
    const std::string master_target = target(clip, "master.m3u8");
    const std::string query = master_target.substr(master_target.find('?') + 1);
    auto master = get(master_target);
    ASSERT_EQ(master.status, 200) << master.body;
    EXPECT_EQ(master.header("content-type"), "application/vnd.apple.mpegurl; charset=utf-8");
    EXPECT_EQ(master.header("cache-control"), "no-cache");
    // 187 kB over 4 s is below the floor of 500 kb/s.
    EXPECT_EQ(master.body,
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=160x90,FRAME-RATE=24.000,"
              "VIDEO-RANGE=SDR,CODECS=\"avc1.640028,mp4a.40.2\"\n"
              "stream.m3u8?" +
                  query + "&audio=0\n");

    // Keyframes every second: a first segment up to the keyframe after 1 s,
    // then the rest (no cut closer than 4 s to the last, none in the last 0.8 s).
    const std::string q = query + "&audio=0&sid=tv-1";
    auto stream = get("/api/v1/hls/" + id_of(clip) + "/stream.m3u8?" + query + "&sid=tv-1");
    ASSERT_EQ(stream.status, 200) << stream.body;
    EXPECT_EQ(stream.body,
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:3\n"
              "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4?" +
                  q +
                  "\"\n"
                  "#EXTINF:1.021000,\nseg-00000.m4s?" +
                  q +
                  "\n"
                  "#EXTINF:3.000000,\nseg-00001.m4s?" +
                  q + "\n#EXT-X-ENDLIST\n");
}

TEST_F(HlsEndpoint, RefusalsInTheirOrder) {
    const std::string clip = "Films/Clip (2001).mkv";
    const std::string unknown_id = "0123456789abcdef";
    const auto& key = state().store.signing_key();
    const LinkSigner links{
        base(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), now_ms()};
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"POST", target(clip, "master.m3u8"), 405, R"({"error":"method_not_allowed"})"},
        // The method is checked before the signature.
        {"DELETE", "/api/v1/hls/" + id_of(clip) + "/master.m3u8", 405,
         R"({"error":"method_not_allowed"})"},
        {"GET", "/api/v1/hls/" + id_of(clip) + "/master.m3u8", 403, R"({"error":"forbidden"})"},
        // Signed for another file.
        {"GET",
         "/api/v1/hls/" + id_of(clip) + "/master.m3u8?" + signed_query("Films/Long (2003).mp4"),
         403, R"({"error":"forbidden"})"},
        {"GET", target(clip, "master.m3u8", "&sid=a%20b"), 400,
         R"({"error":"bad_request","field":"sid"})"},
        {"GET", target(clip, "master.m3u8", "&sid=" + std::string(33, 'x')), 400,
         R"({"error":"bad_request","field":"sid"})"},
        {"GET",
         links.url("/api/v1/hls/" + unknown_id + "/master.m3u8", "hls:" + unknown_id)
             .substr(base().size()),
         404, R"({"error":"not_found"})"},
        // Not a video, and a video codec fMP4 segments cannot carry.
        {"GET", target("Films/Broken (2005).mkv", "master.m3u8"), 415,
         R"({"error":"unsupported_media"})"},
        {"GET", target("Films/Old (2004).avi", "stream.m3u8"), 415,
         R"({"error":"unsupported_media"})"},
        {"GET", target(clip, "segment.ts"), 404, "Unknown HLS resource"},
        {"GET", target(clip, "seg-1a.m4s"), 404, "Unknown HLS resource"},
        {"GET", target(clip, "seg-00002.m4s"), 404, "Segment out of range"},
        {"GET", target(clip, "seg-99999999999999999999.m4s"), 404, "Unknown HLS resource"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = get(c.target, c.method);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(HlsEndpoint, HeadAnswersEveryResourceWithItsLengthAndNoBody) {
    const std::string clip = "Films/Clip (2001).mkv";
    for (const char* resource :
         {"master.m3u8", "stream.m3u8", "init.mp4", "seg-00000.m4s", "seg-00001.m4s"}) {
        SCOPED_TRACE(resource);
        auto whole = get(target(clip, resource));
        ASSERT_EQ(whole.status, 200) << whole.body;
        auto head = get(target(clip, resource), "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.header("content-length"), std::to_string(whole.body.size()));
        EXPECT_EQ(head.header("content-type"), whole.header("content-type"));
        EXPECT_EQ(head.header("cache-control"), whole.header("cache-control"));
    }
    auto seg = get(target(clip, "seg-00000.m4s"));
    EXPECT_EQ(seg.header("content-type"), "video/iso.segment");
    EXPECT_EQ(seg.header("cache-control"), "public, max-age=300");
    EXPECT_EQ(get(target(clip, "init.mp4")).header("content-type"), "video/mp4");
}

TEST_F(HlsEndpoint, AnAudioTrackThatIsNotThereFallsBackToTheDefault) {
    auto master = get(target("Films/Clip (2001).mkv", "master.m3u8", "&audio=7"));
    ASSERT_EQ(master.status, 200) << master.body;
    EXPECT_NE(master.body.find("CODECS=\"avc1.640028,mp4a.40.2\""), std::string::npos);
    EXPECT_NE(master.body.find("&audio=0\n"), std::string::npos);
}

}  // namespace
}  // namespace velta::hls_test
