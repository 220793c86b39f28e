/*
 * Tables of inputs and expected answers for codec names, container extensions and the codec
 * strings of a master playlist. Each test walks its table and prints the failing input. Mixed
 * case, padding and aliases recur in the rows because callers may pass names in any of these
 * forms.
 */
#include "platform_media/codecs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform_media::codecs_test {
namespace {

TEST(NormalizeVideoCodec, AliasesFoldAndOtherNamesStayAsTheyAre) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Aliases match as whole names, so "H264x" is not folded to h264. A name without an alias
    // keeps its case, as "MPEG2VIDEO" does, but loses its padding, as " mpeg4\t" does.
    const Case cases[] = {
        {" AVC1 ", "h264"}, {"avc", "h264"},
        {"H265", "hevc"},   {"hev1", "hevc"},
        {"HVC1", "hevc"},   {"vp09", "vp9"},
        {"AV01", "av1"},    {" mpeg4\t", "mpeg4"},
        {"H264x", "H264x"}, {"MPEG2VIDEO", "MPEG2VIDEO"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_video_codec(c.in), c.out) << c.in;
}

TEST(VideoCodecClasses, HevcAndHlsSupport) {
    struct Case {
        const char* codec;
        bool hevc;
        bool hls;
    };
    // The rows use aliases such as "hvc1" and "VP09", so both checks must normalise the name
    // first. An empty codec belongs to neither class.
    const Case cases[] = {
        {"hvc1", true, true}, {" H265 ", true, true},  {"avc1", false, true}, {"VP09", false, true},
        {"av1", false, true}, {"mpeg4", false, false}, {"vc1", false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_hevc_video_codec(c.codec), c.hevc) << c.codec;
        EXPECT_EQ(is_hls_supported_video_codec(c.codec), c.hls) << c.codec;
    }
}

TEST(IsDecodableAudioCodec, KnownNamesAndPcmPrefix) {
    struct Case {
        const char* codec;
        bool decodable;
    };
    // The PCM rule needs the underscore: "pcm_s24le" passes and "pcm" alone does not. AAC has no
    // such prefix rule, since "aac_latm" passes and "aac_he" does not.
    const Case cases[] = {
        {" AAC ", true},     {"aac_latm", true}, {"eac3", true},   {"dca", true},
        {"truehd", true},    {"mp3float", true}, {"alac", true},   {"pcm_s24le", true},
        {"PCM_F32LE", true}, {"pcm", false},     {"wmav2", false}, {"aac_he", false},
        {"cook", false},     {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_decodable_audio_codec(c.codec), c.decodable) << c.codec;
}

TEST(IsHeaderedContainer, ByExtensionIgnoringCase) {
    struct Case {
        const char* path;
        bool headered;
    };
    // The last extension decides, so "a.mp4.part" fails, and "amkv" has no dot and thus no
    // extension. "m4v" is refused although "mp4" is accepted.
    const Case cases[] = {
        {"/m/Film.MKV", true},    {"/m/clip.webm", true}, {"/m/a.Mp4", true},
        {"/m/b.mov", true},       {"/m/a.m4v", false},    {"/m/a.avi", false},
        {"/m/a.mp4.part", false}, {"/m/amkv", false},     {"/m/a.ts", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_headered_container(c.path), c.headered) << c.path;
}

TEST(MasterCodecs, ByNormalisedCodecDepthAndAudio) {
    struct Case {
        const char* codec;
        bool ten_bit;
        bool with_audio;
        std::optional<std::string> out;
    };
    // Each supported codec appears at both depths, and the depth changes its video string. Audio
    // adds ",mp4a.40.2" at the end. An unsupported codec gives no value even with audio, rather
    // than the audio part alone.
    const Case cases[] = {
        {"h264", false, true, "avc1.640028,mp4a.40.2"},
        {"avc1", true, false, "avc1.6e0028"},
        {"HVC1", false, false, "hvc1.1.6.L120.90"},
        {"hevc", true, true, "hvc1.2.4.L153.B0,mp4a.40.2"},
        {"vp9", false, false, "vp09.00.10.08"},
        {"vp09", true, true, "vp09.02.10.10,mp4a.40.2"},
        {"av01", false, false, "av01.0.08M.08"},
        {"av1", true, false, "av01.0.08M.10"},
        {"mpeg4", false, true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(master_codecs(c.codec, c.ten_bit, c.with_audio), c.out)
            << c.codec << " " << c.ten_bit << " " << c.with_audio;
}

}  // namespace
}  // namespace platform_media::codecs_test
