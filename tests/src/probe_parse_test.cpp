/*
 * Checks the reading of ffprobe's JSON report into a ProbeInfo, the compact JSON form in which
 * that result is stored, and the sorting of ffprobe failures into transient and lasting ones. The
 * report reader forgives missing members and odd values in several text fields but refuses members
 * of the wrong type; the stored form has required members and is refused whole if one is absent.
 * Most report tests build their input through report() and read it through read_ok(), which also
 * fails the test on an error. The limits on counts, lengths and times are tested at or near their
 * edges, so changing one means changing its rows here.
 */
#include "probe_parse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velta::probe_parse_test {
namespace {

// A report with the given streams, format and chapters members (JSON texts).
std::string report(const std::string& streams,
                   const std::string& format = R"({"format_name":"matroska,webm"})",
                   const std::string& chapters = "[]") {
    // The three texts are pasted in unchanged, so a caller can pass "null" or "{}" to describe a
    // missing or empty member.
    return R"({"streams":)" + streams + R"(,"chapters":)" + chapters + R"(,"format":)" + format +
           "}";
}

// On an error it records the failure and returns an empty ProbeInfo, so the caller's own checks
// still run without reading a result that is not there. The path matters because its extension
// helps to choose the container.
ProbeInfo read_ok(const std::string& text, const std::string& path = "/m/film.mkv") {
    auto info = read_probe_json(text, path);
    EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().message);
    return info ? *info : ProbeInfo{};
}

TEST(ReadProbeJson, CoverArtBeforeTheVideoIsSkipped) {
    const auto info = read_ok(report(R"([
        {"index":0,"codec_name":"mjpeg","codec_type":"video","width":600,"height":600,
         "disposition":{"default":0,"attached_pic":1}},
        {"index":1,"codec_name":"h264","codec_type":"video","width":1920,"height":1080,
         "pix_fmt":"yuv420p","color_transfer":" bt709 ","avg_frame_rate":"25/1",
         "disposition":{"default":1,"attached_pic":0}}])"));
    // Ends the test if there is no video, as the lines below dereference it.
    ASSERT_TRUE(info.video);
    EXPECT_EQ(info.video->codec, "h264");
    EXPECT_EQ(info.video->width, 1920u);
    EXPECT_EQ(info.video->height, 1080u);
    EXPECT_EQ(info.video->transfer, "bt709");
    EXPECT_EQ(info.video->fps, 25.0);
    EXPECT_EQ(info.video->bit_depth, std::nullopt);

    // The first real video stream decides, even when it has no codec name.
    const auto nameless = read_ok(report(R"([
        {"index":0,"codec_type":"video","width":640},
        {"index":1,"codec_name":"h264","codec_type":"video"}])"));
    EXPECT_FALSE(nameless.video);
}

TEST(ReadProbeJson, BitDepth) {
    struct Case {
        const char* bits;  // JSON value, or nullptr for a missing member
        const char* pix_fmt;
        std::optional<std::uint8_t> want;
    };
    // A usable bits_per_raw_sample, given as a number or as text, wins over the pixel format: 8
    // with "yuv420p10le" stays 8. Values such as 0, 17, 32 and -10 are out of range, and "ten" or
    // true is no number; the depth is then read from the pixel format, so 17 with "yuv420p12be"
    // gives 12. A format that names no depth gives none, not 8.
    const Case cases[] = {
        {R"("10")", "yuv420p", 10},        {R"(" 12 ")", "yuv420p", 12},
        {"8", "yuv420p10le", 8},           {"16", "gray16le", 16},
        {"0", "yuv420p10le", 10},          {R"("32")", "yuv420p", std::nullopt},
        {"17", "yuv420p12be", 12},         {R"("ten")", "YUV420P10LE", 10},
        {"true", "yuv420p", std::nullopt}, {"-10", "p010le", 10},
        {nullptr, "yuv444p12le", 12},      {nullptr, "p010le", 10},
        {nullptr, "yuv420p10be", 10},      {nullptr, "yuv420p", std::nullopt},
    };
    for (const auto& c : cases) {
        // The object is left open so that the optional member can be appended; the closing brace
        // is added when the report is built.
        std::string stream = R"({"codec_type":"video","codec_name":"hevc","pix_fmt":")" +
                             std::string(c.pix_fmt) + "\"";
        if (c.bits)
            stream += R"(,"bits_per_raw_sample":)" + std::string(c.bits);
        const auto info = read_ok(report("[" + stream + "}]"));
        ASSERT_TRUE(info.video);
        EXPECT_EQ(info.video->bit_depth, c.want)
            << (c.bits ? c.bits : "(none)") << " " << c.pix_fmt;
    }
}

TEST(ReadProbeJson, FrameRate) {
    struct Case {
        const char* avg;  // nullptr: member missing
        const char* r;
        std::optional<double> want;
    };
    // The average rate is tried first and the base rate second. A rate must be finite, above 0 and
    // at most 240: "240/1" is kept and "241/1" is not. A zero denominator rejects the value
    // instead of dividing, so "24/0" falls back to "24/1". Spaces around the numbers and a plain
    // decimal are accepted.
    const Case cases[] = {
        {"0/0", "24000/1001", 23.976023976023978},
        {"300/1", "300/1", std::nullopt},
        {"30000/1001", "60/1", 29.97002997002997},
        {nullptr, "25/1", 25.0},
        {"240/1", nullptr, 240.0},
        {"241/1", nullptr, std::nullopt},
        {" 50 / 2 ", nullptr, 25.0},
        {"59.94", nullptr, 59.94},
        {"24/0", "24/1", 24.0},
        {"0/1", nullptr, std::nullopt},
        {"-25/1", nullptr, std::nullopt},
        {"inf", nullptr, std::nullopt},
        {"", "", std::nullopt},
        {"0/0", "0/0", std::nullopt},
        // A rejected average rate falls back to the base rate.
        {"300/1", "30/1", 30.0},
    };
    for (const auto& c : cases) {
        std::string stream = R"({"codec_type":"video","codec_name":"h264")";
        if (c.avg)
            stream += R"(,"avg_frame_rate":")" + std::string(c.avg) + "\"";
        if (c.r)
            stream += R"(,"r_frame_rate":")" + std::string(c.r) + "\"";
        const auto info = read_ok(report("[" + stream + "}]"));
        ASSERT_TRUE(info.video);
        // Compares doubles exactly, with no tolerance, so the quotient must be computed in full
        // precision: 24000/1001 has to give 23.976023976023978.
        EXPECT_EQ(info.video->fps, c.want)
            << (c.avg ? c.avg : "(none)") << " | " << (c.r ? c.r : "(none)");
    }
}

TEST(ReadProbeJson, ContainerFromFormatNameAndExtension) {
    struct Case {
        const char* format_name;  // nullptr: no format member
        const char* path;
        Container want;
    };
    // The format name decides the family and the extension only picks within it: "avi" stays avi
    // for a .mkv path, while "matroska,webm" becomes webm for a .webm ending in either case.
    // "/m/webm" has no extension and so is mkv. Names between commas are compared whole, which is
    // why "matroskax" and "mp4x,avix" match nothing.
    const Case cases[] = {
        {"matroska,webm", "/m/a.webm", Container::webm},
        {"matroska,webm", "/m/a.WEBM", Container::webm},
        {"matroska,webm", "/m/a.mkv", Container::mkv},
        {"matroska,webm", "/m/webm", Container::mkv},
        {"mov,mp4,m4a,3gp,3g2,mj2", "/m/a.mov", Container::mov},
        {"mov,mp4,m4a,3gp,3g2,mj2", "/m/a.m4v", Container::mp4},
        {"mov,mp4,m4a,3gp,3g2,mj2", "/m/a.mp4", Container::mp4},
        {"avi", "/m/a.mkv", Container::avi},
        {"mpegts", "/m/a.m2ts", Container::ts},
        {"mpeg", "/m/a.mpg", Container::other},
        {"matroskax", "/m/a.mkv", Container::other},
        {"mp4x,avix", "/m/a.mp4", Container::other},
        {nullptr, "/m/a.mp4", Container::other},
    };
    for (const auto& c : cases) {
        const std::string format =
            c.format_name ? R"({"format_name":")" + std::string(c.format_name) + "\"}" : "null";
        const auto info = read_ok(report("[]", format), c.path);
        EXPECT_EQ(info.container, c.want)
            << (c.format_name ? c.format_name : "(none)") << " " << c.path;
    }
}

TEST(ReadProbeJson, AudioAndDuration) {
    // The audio stream at index 2 has no codec name and is dropped, so later tracks move up in the
    // list. Only a disposition of exactly 1 marks a default; the 2 on the ac3 track does not. Tag
    // names match in upper case too. An empty audio language is kept as an empty text, unlike the
    // subtitle fields below.
    const auto info =
        read_ok(report(R"([
        {"index":0,"codec_type":"video","codec_name":"h264"},
        {"index":1,"codec_type":"audio","codec_name":"aac","channels":2,
         "disposition":{"default":1},"tags":{"language":"eng"}},
        {"index":2,"codec_type":"audio","channels":6},
        {"index":3,"codec_type":"audio","codec_name":"ac3","channels":6,
         "disposition":{"default":2},"tags":{"LANGUAGE":"rus"}},
        {"index":4,"codec_type":"audio","codec_name":"opus","tags":{"language":""}}])",
                       R"({"format_name":"matroska,webm","duration":"5400.250000"})"));
    const std::vector<AudioTrack> want = {
        {"aac", "eng", 2, true},
        {"ac3", "rus", 6, false},
        {"opus", "", std::nullopt, false},
    };
    EXPECT_EQ(info.audio, want);
    EXPECT_EQ(info.duration_sec, 5400.25);

    // An unusable duration is treated as absent and does not make the report fail. Zero counts as
    // unusable, as do values that parse but are not finite.
    for (const char* bad : {"0.000000", "-3", "nan", "inf", "N/A", ""}) {
        const auto none = read_ok(
            report("[]", R"({"format_name":"avi","duration":")" + std::string(bad) + "\"}"));
        EXPECT_EQ(none.duration_sec, std::nullopt) << bad;
    }
}

TEST(ReadProbeJson, SubtitleStreams) {
    const std::string long_title(130, 'x');
    const auto info = read_ok(report(R"([
        {"index":2,"codec_type":"subtitle","codec_name":"subrip",
         "disposition":{"forced":1,"hearing_impaired":0},
         "tags":{"language":"eng","title":"Forced"}},
        {"index":3,"codec_type":"subtitle","codec_name":"hdmv_pgs_subtitle",
         "disposition":{"forced":0,"hearing_impaired":1},"tags":{"LANGUAGE":"rus","TITLE":")" +
                                     long_title + R"("}},
        {"index":4,"codec_type":"subtitle","codec_name":"ass","tags":{"language":"","title":""}},
        {"codec_type":"subtitle","codec_name":"subrip"},
        {"index":-1,"codec_type":"subtitle","codec_name":"subrip"},
        {"index":7,"codec_type":"subtitle"}])"));
    // The last three streams are missing because they have no index, a negative index or no codec;
    // the index is what identifies a subtitle stream later, so it cannot be made up. The
    // 130-letter title is cut to 120, and empty language and title become absent.
    const std::vector<SubtitleStream> want = {
        {2, "subrip", true, "eng", "Forced", true, false},
        {3, "hdmv_pgs_subtitle", false, "rus", std::string(120, 'x'), false, true},
        {4, "ass", true, std::nullopt, std::nullopt, false, false},
    };
    EXPECT_EQ(info.subtitles, want);
}

TEST(ReadProbeJson, TextSubtitleCodecs) {
    for (const char* codec : {"subrip", "srt", "ass", "ssa", "mov_text", "webvtt", "text"})
        EXPECT_TRUE(is_text_subtitle_codec(codec)) << codec;
    // The comparison is case-sensitive, so "SubRip" is refused although "subrip" is accepted. The
    // picture-based formats are refused by name.
    for (const char* codec :
         {"hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle", "SubRip", "eia_608", ""})
        EXPECT_FALSE(is_text_subtitle_codec(codec)) << codec;
}

TEST(ReadProbeJson, AtMost64Subtitles) {
    std::string streams = "[";
    for (int i = 0; i < 70; ++i) {
        if (i > 0)
            streams += ",";
        streams += R"({"index":)" + std::to_string(i + 1) +
                   R"(,"codec_type":"subtitle","codec_name":"subrip"})";
    }
    const auto info = read_ok(report(streams + "]"));
    // The first 64 of the 70 are kept in order. Indexes start at 1 here, so the last one kept is
    // 64.
    ASSERT_EQ(info.subtitles.size(), 64u);
    EXPECT_EQ(info.subtitles.front().index, 1u);
    EXPECT_EQ(info.subtitles.back().index, 64u);
}

TEST(ReadProbeJson, ChapterFiltersAndRounding) {
    const std::string long_title(121, 'y');
    // Seconds are rounded with halves going up: 59.5 becomes 60, 120.49 becomes 120 and 162.5
    // becomes 163. With a duration of 100, a start of exactly 160 is kept and 160.000001 is
    // dropped, so starts may run 60 s over. The chapter at 50 is dropped because it starts before
    // the one ahead of it. Dropped chapters do not count in that order: 150.5 is kept even though
    // it follows the rejected 160.000001. An empty span, a missing start and an unreadable end are
    // dropped as well.
    const auto info = read_ok(report("[]", R"({"format_name":"matroska","duration":"100.0"})",
                                     R"([
        {"start_time":"0.000000","end_time":"59.500000","tags":{"title":"Opening Credits"}},
        {"start_time":"59.500000","end_time":"120.490000","tags":{"title":""}},
        {"start_time":"50.000000","end_time":"70.000000"},
        {"start_time":"130.000000","end_time":"130.000000"},
        {"start_time":"160.000001","end_time":"170.000000"},
        {"start_time":"150.500000","end_time":"159.000000","tags":{"TITLE":")" +
                                         long_title + R"("}},
        {"end_time":"5.000000"},
        {"start_time":"160.000000","end_time":"bad"},
        {"start_time":"160.000000","end_time":"162.500000"}])"));
    const std::vector<ProbeChapter> want = {
        {0, 60, "Opening Credits"},
        {60, 120, std::nullopt},
        {151, 159, std::string(120, 'y')},
        {160, 163, std::nullopt},
    };
    EXPECT_EQ(info.chapters, want);

    // Without a duration there is no upper limit; an end not past the start still drops.
    const auto unbounded = read_ok(report("[]", "{}", R"([
        {"start_time":"0","end_time":"0"},
        {"start_time":"1000000.4","end_time":"1000001"}])"));
    const std::vector<ProbeChapter> far = {{1000000, 1000001, std::nullopt}};
    EXPECT_EQ(unbounded.chapters, far);
}

TEST(ReadProbeJson, AtMost200Chapters) {
    std::string chapters = "[";
    for (int i = 0; i < 205; ++i) {
        if (i > 0)
            chapters += ",";
        chapters += R"({"start_time":")" + std::to_string(i) + R"(","end_time":")" +
                    std::to_string(i + 1) + "\"}";
    }
    // The empty format gives no duration, so the time limit cannot remove chapters and the count
    // alone is tested. Starts run from 0, which makes 199 the last of 200.
    const auto info = read_ok(report("[]", "{}", chapters + "]"));
    ASSERT_EQ(info.chapters.size(), 200u);
    EXPECT_EQ(info.chapters.back().start_sec, 199);
}

TEST(ReadProbeJson, MissingMembersReadAsNothing) {
    // Absent, null and empty members all give the same result, and unknown members are ignored.
    // The default .mkv path does not help, because without a format name the container is "other".
    for (const char* text : {"{}", R"({"streams":null,"format":null,"chapters":null})",
                             R"({"streams":[{}],"chapters":[{}],"format":{},"extra":[1,2]})"}) {
        EXPECT_EQ(read_ok(text), unreadable_probe()) << text;
    }
}

TEST(ReadProbeJson, RefusesWhatIsNotAReport) {
    // Each text is either not a JSON object or has a member of the wrong type. The numeric
    // duration is refused because the report carries it as text, and the height must be a
    // non-negative number, not text. Such a mismatch fails the whole report instead of dropping
    // one stream.
    for (const char* text :
         {"", "not json", "[]", R"({"streams":{}})", R"({"streams":[1]})",
          R"({"streams":[{"height":"1080"}]})", R"({"streams":[{"height":-1}]})",
          R"({"streams":[{"tags":{"language":1}}]})", R"({"format":{"duration":12.5}})",
          R"({"streams":[{"disposition":{"default":"1"}}]})"}) {
        auto info = read_probe_json(text, "/m/a.mkv");
        ASSERT_FALSE(info.has_value()) << text;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(info.error().message.rfind("bad probe json: ", 0), 0u) << info.error().message;
    }
}

// Each list holds one entry with its optional members and one with some of them missing, so the
// tests below cover both how a value is written and how its absence is.
ProbeInfo full_probe() {
    ProbeInfo info;
    info.container = Container::mkv;
    info.video = VideoTrack{"hevc", 2160, 3840, 10, "smpte2084", 24000.0 / 1001};
    info.audio = {{"eac3", "eng", 6, true}, {"aac", std::nullopt, std::nullopt, false}};
    info.duration_sec = 5400.25;
    info.chapters = {{0, 90, "Opening"}, {90, 5400, std::nullopt}};
    info.subtitles = {{3, "subrip", true, "eng", "SDH", false, true},
                      {4, "hdmv_pgs_subtitle", false, std::nullopt, std::nullopt, true, false}};
    return info;
}

TEST(StoredProbe, ExactText) {
    // Pins the stored text byte for byte, member names and order included, since already stored
    // rows must stay readable. Absent values are left out, not written as null. An audio track's
    // "default" is written only when true, while the subtitle flags are written even when false.
    EXPECT_EQ(probe_info_json(full_probe()),
              R"({"container":"mkv",)"
              R"("video":{"codec":"hevc","height":2160,"width":3840,"bit_depth":10,)"
              R"("transfer":"smpte2084","fps":23.976023976023978},)"
              R"("audio":[{"codec":"eac3","lang":"eng","channels":6,"default":true},)"
              R"({"codec":"aac"}],)"
              R"("durationSec":5400.25,)"
              R"("chapters":[{"startSec":0,"endSec":90,"title":"Opening"},)"
              R"({"startSec":90,"endSec":5400}],)"
              R"("subtitles":[{"index":3,"codec":"subrip","text":true,"lang":"eng",)"
              R"("title":"SDH","forced":false,"hearingImpaired":true},)"
              R"({"index":4,"codec":"hdmv_pgs_subtitle","text":false,"forced":true,)"
              R"("hearingImpaired":false}]})");
    // The empty lists are still written, as the reader refuses a text without "audio" or
    // "chapters".
    EXPECT_EQ(probe_info_json(unreadable_probe()),
              R"({"container":"other","audio":[],"chapters":[],"subtitles":[]})");
}

TEST(StoredProbe, RoundTrips) {
    for (const ProbeInfo& info : {full_probe(), unreadable_probe()}) {
        const auto back = read_stored_probe(probe_info_json(info));
        ASSERT_TRUE(back);
        // Holds for the frame rate too, so it must be written with enough digits to read back as
        // the same double.
        EXPECT_EQ(*back, info);
    }
    ProbeInfo bare;
    bare.container = Container::webm;
    // A track with a codec but no sizes must come back with those members absent, not zero.
    bare.video = VideoTrack{"vp9", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 30.0};
    EXPECT_EQ(read_stored_probe(probe_info_json(bare)), bare);
}

TEST(StoredProbe, OptionalMembersAndRefusals) {
    // Rows written before subtitles were kept still read.
    const auto old =
        read_stored_probe(R"({"container":"mp4","audio":[{"codec":"aac"}],"chapters":[]})");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->subtitles.empty());
    EXPECT_EQ(old->container, Container::mp4);
    ASSERT_EQ(old->audio.size(), 1u);
    // A missing "default" reads as false, matching the writer, which omits it in that case.
    EXPECT_FALSE(old->audio[0].default_);

    // Container, audio and chapters are required, as are the codec of a track and the start of a
    // chapter. Missing subtitles are fine, but an entry with nothing except an index is not. A bit
    // depth of 300 does not fit in eight bits and is refused; wrapping would turn it into 44. The
    // duration must be a number here, the opposite of ffprobe's report, where it is text.
    for (
        const char* text : {
            "",
            "{not json",
            "[]",
            R"({"audio":[],"chapters":[]})",
            R"({"container":"flv","audio":[],"chapters":[]})",
            R"({"container":"mp4","chapters":[]})",
            R"({"container":"mp4","audio":[]})",
            R"({"container":"mp4","audio":[{"lang":"eng"}],"chapters":[]})",
            R"({"container":"mp4","video":{"height":720},"audio":[],"chapters":[]})",
            R"({"container":"mp4","audio":[],"chapters":[{"endSec":3}]})",
            R"({"container":"mp4","audio":[],"chapters":[],"subtitles":[{"index":1}]})",
            R"({"container":"mp4","audio":{},"chapters":[]})",
            R"({"container":"mp4","video":{"codec":"h264","bit_depth":300},"audio":[],"chapters":[]})",
            R"({"container":"mp4","audio":[],"chapters":[],"durationSec":"12"})",
        }) {
        EXPECT_FALSE(read_stored_probe(text)) << text;
    }
}

TEST(FfprobeOutcome, TransientStderr) {
    struct Case {
        const char* text;
        bool want;
    };
    // Known phrases are looked for anywhere in the text and without regard to case. A missing file
    // or a denied permission counts as transient, since the cause lies outside the file's
    // contents; damaged data does not, and neither does an empty text.
    const Case cases[] = {
        {"/m/a.mkv: Input/output error", true},
        {"av_read_frame(): I/O ERROR", true},
        {"/m/a.mkv: No such file or directory", true},
        {"/m/a.mkv: Permission denied", true},
        {"Resource temporarily unavailable", true},
        {"Stale file handle", true},
        {"Connection timed out", true},
        {"/m/a.mkv: Invalid data found when processing input", false},
        {"moov atom not found", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_transient_stderr(c.text), c.want) << c.text;
}

TEST(FfprobeOutcome, ExitStatusDecides) {
    const std::string ok = report(R"([{"index":0,"codec_type":"audio","codec_name":"flac"}])",
                                  R"({"format_name":"flac"})");
    auto good = ffprobe_outcome(0, ok, "", "/m/a.flac");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->audio.size(), 1u);

    // An exit status of 0 with half a report is transient: the program claimed success, so the
    // cut-off output says nothing lasting about the file.
    auto truncated = ffprobe_outcome(0, ok.substr(0, ok.size() / 2), "", "/m/a.flac");
    ASSERT_FALSE(truncated.has_value());
    EXPECT_TRUE(truncated.error().transient);
    EXPECT_EQ(truncated.error().message.rfind("bad probe json: ", 0), 0u);

    // With a non-zero status the error text decides. It is also quoted in the message, without the
    // trailing newline.
    auto rejected =
        ffprobe_outcome(1, "", "/m/a.mkv: Invalid data found when processing input\n", "/m/a.mkv");
    ASSERT_FALSE(rejected.has_value());
    EXPECT_FALSE(rejected.error().transient);
    EXPECT_EQ(rejected.error().message,
              "ffprobe failed: /m/a.mkv: Invalid data found when processing input");

    auto denied = ffprobe_outcome(1, "", "/m/a.mkv: Permission denied\n", "/m/a.mkv");
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(denied.error().transient);

    // No exit status means ffprobe did not finish by itself. That is transient whatever it
    // printed, even "Invalid data", which would be lasting after a normal exit.
    auto killed = ffprobe_outcome(std::nullopt, "", " Invalid data \n", "/m/a.mkv");
    ASSERT_FALSE(killed.has_value());
    EXPECT_TRUE(killed.error().transient);
    EXPECT_EQ(killed.error().message, "ffprobe failed: Invalid data");

    const auto spawn = ffprobe_spawn_failure("No such file or directory");
    EXPECT_EQ(spawn.message, "spawn ffprobe: No such file or directory");
    EXPECT_TRUE(spawn.transient);
}

TEST(FfprobeOutcome, Arguments) {
    // The path follows -i as a single argument, with its space intact and no quoting. The protocol
    // whitelist keeps ffprobe to local files even if the media refers to something elsewhere, and
    // the format whitelist names the demuxers it may use, so other formats fail in ffprobe itself.
    const std::vector<std::string> want = {"-v",
                                           "error",
                                           "-print_format",
                                           "json",
                                           "-show_format",
                                           "-show_streams",
                                           "-show_chapters",
                                           "-protocol_whitelist",
                                           "file",
                                           "-format_whitelist",
                                           "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,avi,mpegts",
                                           "-i",
                                           "/m/-a b.mkv"};
    EXPECT_EQ(ffprobe_arguments("/m/-a b.mkv"), want);
}

}  // namespace
}  // namespace velta::probe_parse_test
