// What one HLS request resolves to: the client sid, the audio track, the keys
// and the master playlist's attributes.
#include "hls/request.hpp"

#include "hls/plan_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velta::hls::request_test {
namespace {

TEST(ClientSid, Table) {
    struct Row {
        std::string text;
        bool ok;
    };
    // The length limit is tested on both sides, 32 and 33 characters. Letters, digits, hyphen and
    // underscore pass; a blank, slash, dot or non-ASCII letter does not.
    const Row rows[] = {
        {"tv-1", true},
        {"A_z-09", true},
        {std::string(32, 'x'), true},
        {std::string(33, 'x'), false},
        {"", false},
        {"a b", false},
        {"a/b", false},
        {"ä", false},
        {"a.b", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(parse_client_sid(r.text).has_value(), r.ok) << r.text;
}

AudioTrack track(std::string codec, bool is_default = false) {
    AudioTrack t;
    t.codec = std::move(codec);
    t.default_ = is_default;
    return t;
}

TEST(SelectAudio, RequestedTrackElseTheRemuxChoice) {
    ProbeInfo two;
    // The default track is the second one, so falling back to it cannot be confused with simply
    // taking the first.
    two.audio = {track("ac3"), track("AAC", true)};
    struct Row {
        const char* name;
        std::optional<std::int64_t> requested;
        std::optional<AudioPick> pick;
    };
    // The flag in a pick tells whether the track is copied: false for ac3, true for AAC. A number
    // outside the list is no error but counts as not asked.
    const Row rows[] = {
        {"asked for the first: copied only when AAC", 0, AudioPick{0, false}},
        {"asked for the second, any case of aac", 1, AudioPick{1, true}},
        {"past the end: the default track", 7, AudioPick{1, true}},
        {"negative: the default track", -1, AudioPick{1, true}},
        {"none asked", std::nullopt, AudioPick{1, true}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(select_audio(two, r.requested), r.pick) << r.name;

    // No audio at all gives an empty pick, while audio that cannot be decoded gives no pick;
    // callers have to keep the two apart.
    EXPECT_EQ(select_audio(ProbeInfo{}, 0), AudioPick{}) << "no audio: no track";
    ProbeInfo undecodable;
    undecodable.audio = {track("no-such-codec")};
    EXPECT_EQ(select_audio(undecodable, std::nullopt), std::nullopt);
}

TEST(SessionKeys, FileSizeTimeAudioAndSid) {
    MediaFile f;
    f.id = "abc";
    f.size = 1234;
    f.mtime = 99;
    EXPECT_EQ(session_key(f, AudioPick{}, std::nullopt), "abc:1234.99:a0");
    // The key is id, size.mtime, audio track and, if given, the sid. The copy flag does not show
    // in it. A changed size or time gives a new key, so an old session is not reused for a
    // replaced file.
    EXPECT_EQ(session_key(f, AudioPick{2, false}, "tv"), "abc:1234.99:a2:tv");
    EXPECT_EQ(sid_of_session_key("abc:1234.99:a2:tv"), "tv");
    EXPECT_EQ(sid_of_session_key("abc:1234.99:a2"), std::nullopt);
    EXPECT_EQ(query_suffix_of("17", "s-g", 1, "tv"), "exp=17&sig=s-g&audio=1&sid=tv");
    EXPECT_EQ(query_suffix_of("17", "s-g", std::nullopt, std::nullopt), "exp=17&sig=s-g");
}

TEST(MasterAttrs, RangeCodecsAndSize) {
    ProbeInfo p;
    p.duration_sec = 100.0;
    VideoTrack v;
    v.codec = "hevc";
    v.width = 3840;
    v.height = 2160;
    v.bit_depth = 10;
    v.transfer = "smpte2084";
    v.fps = 23.976;
    p.video = v;
    auto a = master_attrs_for(1'000'000'000, p, true);
    // In numbers: 1,000,000,000 bytes are 8,000,000,000 bits, over 100 s 80,000,000 per second,
    // and times 1.15 that is 92,000,000.
    EXPECT_EQ(a.bandwidth, 92'000'000u);  // 1 GB over 100 s, plus 15 %
    EXPECT_EQ(a.width, 3840u);
    EXPECT_EQ(a.video_range, "PQ");
    EXPECT_EQ(a.codecs, "hvc1.2.4.L153.B0,mp4a.40.2");
    p.video->transfer = "arib-std-b67";
    EXPECT_EQ(master_attrs_for(1, p, false).video_range, "HLG");
    // The bit depth stays 10, so without a transfer even ten-bit video counts as SDR.
    p.video->transfer.reset();
    p.video->width = 0;
    const auto sdr = master_attrs_for(1, p, false);
    EXPECT_EQ(sdr.video_range, "SDR");
    EXPECT_FALSE(sdr.width.has_value()) << "a zero width is no resolution";
}

TEST(PlanCache, KeepsPlansForAWhileAndIndexedOnesOverOthers) {
    PlanCache cache;
    // The cache takes the time from its caller, so the test can step past the lifetime without
    // sleeping.
    const auto t0 = PlanCache::Clock::now();
    // Both plans are empty; the comparisons below tell them apart by address alone.
    auto uniform = std::make_shared<const platform_media::SegmentPlan>();
    auto indexed = std::make_shared<const platform_media::SegmentPlan>();
    cache.insert("f", indexed, true, t0);
    // While the indexed plan is alive this insert changes nothing. It does not extend the lifetime
    // either: the plan still ends 30 s after t0.
    cache.insert("f", uniform, false, t0 + std::chrono::seconds(1));
    EXPECT_EQ(cache.get("f", t0 + std::chrono::seconds(2)), indexed);
    EXPECT_TRUE(cache.has_indexed("f", t0 + std::chrono::seconds(2)));
    EXPECT_EQ(cache.get("f", t0 + kPlanLifetime), nullptr) << "forgotten after 30 s";
    cache.insert("f", uniform, false, t0 + kPlanLifetime);
    EXPECT_EQ(cache.get("f", t0 + kPlanLifetime), uniform);
    EXPECT_FALSE(cache.has_indexed("f", t0 + kPlanLifetime));

    // At most 256 plans.
    for (int i = 0; i < 300; ++i)
        cache.insert("k" + std::to_string(i), uniform, false, t0 + kPlanLifetime);
    int kept = 0;
    for (int i = 0; i < 300; ++i)
        kept += cache.get("k" + std::to_string(i), t0 + kPlanLifetime) != nullptr;
    // All plans have the same age here, so the bound has to hold by number alone, and the newest
    // key must survive it.
    EXPECT_LE(kept, 256);
    EXPECT_NE(cache.get("k299", t0 + kPlanLifetime), nullptr);

    // The result holds the claim on the file and has to be kept in a variable: as a temporary it
    // would end with the statement. Moving it into the inner block ends it there, which frees "f"
    // again.
    auto first = cache.start_indexing("f");
    EXPECT_TRUE(first);
    EXPECT_FALSE(cache.start_indexing("f")) << "one index of a file at a time";
    { auto moved = std::move(first); }
    EXPECT_TRUE(cache.start_indexing("f"));
}

}  // namespace
}  // namespace velta::hls::request_test
