/*
 * Checks the text that the playlist renderers return, mostly by comparing whole strings, so a
 * changed tag, order, comma or line break fails a test. The media playlist tests feed a
 * SegmentPlan, hand-built or from uniform_plan_within_cap, to render_vod_playlist, with and
 * without a query string. The master playlist tests feed MasterAttrs to build_master_playlist and
 * look at which attributes survive. Nothing is shared between tests, as each builds its own input.
 */
#include "platform_media/segment_plan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace platform_media::playlist_test {
namespace {

SegmentPlan small_plan() {
    SegmentPlan plan;
    plan.spans = {{0, 0, 1.0}, {1, 1.0, 4.0041666666}, {2, 5.0041666666, 0.0004}};
    plan.duration = 5.0045666666;
    plan.target_duration = 5;
    plan.keyframe_aligned = true;
    return plan;
}

// 4.0041666666 is printed with six decimals as 4.004167. Segment numbers are the span indexes
// padded to five digits.
TEST(RenderVodPlaylist, ExactTextWithoutQuery) {
    EXPECT_EQ(render_vod_playlist(small_plan(), std::nullopt),
              "#EXTM3U\n"
              "#EXT-X-VERSION:7\n"
              "#EXT-X-TARGETDURATION:5\n"
              "#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:VOD\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-MAP:URI=\"init.mp4\"\n"
              "#EXTINF:1.000000,\n"
              "seg-00000.m4s\n"
              "#EXTINF:4.004167,\n"
              "seg-00001.m4s\n"
              "#EXTINF:0.001000,\n"  // raised to 1 ms
              "seg-00002.m4s\n"
              "#EXT-X-ENDLIST\n");
}

// The query is appended unchanged after a "?" to the init URI and to every segment URI, since a
// player does not carry the playlist's own query over to them.
TEST(RenderVodPlaylist, ExactTextWithQuery) {
    EXPECT_EQ(render_vod_playlist(small_plan(), "exp=1700000000&sig=ab12&audio=1&sid=tv-1"),
              "#EXTM3U\n"
              "#EXT-X-VERSION:7\n"
              "#EXT-X-TARGETDURATION:5\n"
              "#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:VOD\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-MAP:URI=\"init.mp4?exp=1700000000&sig=ab12&audio=1&sid=tv-1\"\n"
              "#EXTINF:1.000000,\n"
              "seg-00000.m4s?exp=1700000000&sig=ab12&audio=1&sid=tv-1\n"
              "#EXTINF:4.004167,\n"
              "seg-00001.m4s?exp=1700000000&sig=ab12&audio=1&sid=tv-1\n"
              "#EXTINF:0.001000,\n"
              "seg-00002.m4s?exp=1700000000&sig=ab12&audio=1&sid=tv-1\n"
              "#EXT-X-ENDLIST\n");
}

// A target of 0 is written as 1. The leading line break in the searched text ties the match to a
// whole line.
TEST(RenderVodPlaylist, TargetDurationAtLeastOneAndLongPlans) {
    SegmentPlan zero = small_plan();
    zero.target_duration = 0;
    EXPECT_NE(render_vod_playlist(zero, std::nullopt).find("\n#EXT-X-TARGETDURATION:1\n"),
              std::string::npos);

    // 48 hours: 43,201 spans, the last one numbered with five digits.
    const std::string text = render_vod_playlist(uniform_plan_within_cap(172800), std::nullopt);
    // Counting tags checks the number of spans: the first lasts 1 s and the next 43,199 last 4 s,
    // which reaches 172,797 s and leaves a last span of 3 s.
    std::size_t extinf = 0;
    for (std::size_t at = text.find("#EXTINF:"); at != std::string::npos;
         at = text.find("#EXTINF:", at + 1))
        ++extinf;
    EXPECT_EQ(extinf, 43201u);
    const std::string tail = "#EXTINF:3.000000,\nseg-43200.m4s\n#EXT-X-ENDLIST\n";
    // Must stop the test here, because the unsigned subtraction below would wrap if the text were
    // shorter than the tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// 24000/1001 is printed with three decimals as 23.976. CODECS is quoted because its value holds a
// comma, while VIDEO-RANGE is a bare word.
TEST(BuildMasterPlaylist, AllAttributes) {
    MasterAttrs attrs;
    attrs.bandwidth = 920000;
    attrs.width = 1920;
    attrs.height = 1080;
    attrs.frame_rate = 24000.0 / 1001.0;
    attrs.video_range = "PQ";
    attrs.codecs = "avc1.640028,mp4a.40.2";
    EXPECT_EQ(build_master_playlist("stream.m3u8?exp=1700000000&sig=ab12", attrs),
              "#EXTM3U\n"
              "#EXT-X-VERSION:7\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=920000,RESOLUTION=1920x1080,FRAME-RATE=23.976,"
              "VIDEO-RANGE=PQ,CODECS=\"avc1.640028,mp4a.40.2\"\n"
              "stream.m3u8?exp=1700000000&sig=ab12\n");
}

TEST(BuildMasterPlaylist, NoOptionalAttributes) {
    EXPECT_EQ(build_master_playlist("stream.m3u8", MasterAttrs{}),
              "#EXTM3U\n"
              "#EXT-X-VERSION:7\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
              "stream.m3u8\n");
}

// The stream line alone: attributes are written only when usable.
TEST(BuildMasterPlaylist, StreamLineTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        MasterAttrs attrs;
        const char* line;
    };
    // RESOLUTION needs both sides and neither may be 0, so 0x1080 and a lone 640 are dropped.
    // Frame rates of 0, NaN, infinity and below zero are dropped, as are empty strings. 59.9996
    // rounds to 60.000.
    const Case cases[] = {
        {{8000000, 0, 1080, std::nullopt, std::nullopt, std::nullopt},
         "#EXT-X-STREAM-INF:BANDWIDTH=8000000"},
        {{500000, 640, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         "#EXT-X-STREAM-INF:BANDWIDTH=500000"},
        {{1, 640, 360, 0.0, "", ""}, "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360"},
        {{1, std::nullopt, std::nullopt, nan, std::nullopt, "hvc1.2.4.L120.90"},
         "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"hvc1.2.4.L120.90\""},
        {{1, std::nullopt, std::nullopt, inf, "SDR", std::nullopt},
         "#EXT-X-STREAM-INF:BANDWIDTH=1,VIDEO-RANGE=SDR"},
        {{1, std::nullopt, std::nullopt, -25.0, std::nullopt, std::nullopt},
         "#EXT-X-STREAM-INF:BANDWIDTH=1"},
        {{1, std::nullopt, std::nullopt, 25.0, std::nullopt, std::nullopt},
         "#EXT-X-STREAM-INF:BANDWIDTH=1,FRAME-RATE=25.000"},
        {{1, std::nullopt, std::nullopt, 29.97, "HLG", std::nullopt},
         "#EXT-X-STREAM-INF:BANDWIDTH=1,FRAME-RATE=29.970,VIDEO-RANGE=HLG"},
        {{1, std::nullopt, std::nullopt, 59.9996, std::nullopt, std::nullopt},
         "#EXT-X-STREAM-INF:BANDWIDTH=1,FRAME-RATE=60.000"},
    };
    for (const Case& c : cases) {
        const std::string text = build_master_playlist("s.m3u8", c.attrs);
        // The whole text is compared, so an attribute that should be absent cannot slip in at the
        // end of the line.
        const std::string head = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
        EXPECT_EQ(text, head + c.line + "\ns.m3u8\n") << c.line;
    }
}

}  // namespace
}  // namespace platform_media::playlist_test
