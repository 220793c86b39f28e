/*
 * Compares the ffmpeg command line that build_ffmpeg_remux_args makes from a WorkerRequest and a
 * SegmentPlan with the full expected text. Each row varies a few request fields, and the arguments
 * are joined with spaces so that one string shows both content and order. The order matters
 * because ffmpeg applies options before `-i` to the input and later ones to the output.
 */
#include "platform_media/remux_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform_media::remux_args_test {
namespace {

// Only fit for arguments without spaces, since one that held a space would look like two.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

// The part that all rows share. It starts with a space because it is appended to text that was
// already joined.
const std::string kTail =
    " -sn -dn -map_chapters -1 -map_metadata -1 -f mp4 -movflags "
    "+frag_keyframe+empty_moov+default_base_moof+frag_discont+delay_moov pipe:1";

TEST(BuildFfmpegRemuxArgs, Table) {
    const SegmentPlan ten_minutes = uniform_plan_within_cap(600);
    // Pins the two starts on which the rows below rely: seeking goes 0.05 s ahead of the span, so
    // 477 becomes 476.950 and 9 becomes 8.950.
    ASSERT_EQ(ten_minutes.spans.at(120).start, 477.0);
    ASSERT_EQ(ten_minutes.spans.at(3).start, 9.0);
    // The second span starts within the first 0.05 s. Alone, 0.03 - 0.05 is below zero and gives
    // 0.000; with an offset of 0.5 it is 0.53 - 0.05 = 0.480, so the offset is added before the
    // limit at zero applies.
    SegmentPlan tiny;
    tiny.spans = {{0, 0, 0.03}, {1, 0.03, 1.0}};

    struct Row {
        const char* name;
        WorkerRequest request;
        // Not owned: it points at one of the two plans above, which outlive the table.
        const SegmentPlan* plan;
        std::string expected;
    };
    // Fields that a row does not name keep their defaults, which is how a row without has_audio
    // comes to expect `-an`. `-ss` is absent at index 0 and present from index 1 on, even when its
    // value is 0.000.
    const std::vector<Row> rows = {
        {"segment 0 of a fresh session: no -ss, fast probe",
         {.input_path = "/m/a.mkv", .has_audio = true, .audio_copy = true, .headered = true},
         &ten_minutes,
         "-hide_banner -loglevel error -probesize 1000000 -analyzeduration 500000 -copyts "
         "-start_at_zero "
         "-i /m/a.mkv -avoid_negative_ts make_non_negative -map 0:V:0 -map 0:a:0? -c:v copy "
         "-c:a copy -bsf:a aac_adtstoasc" +
             kTail},
        {"seek to 120 of an AVI: -ss before the span, slow probe, AAC transcode",
         {.input_path = "/m/b.avi", .start_index = 120, .audio_ordinal = 1, .has_audio = true},
         &ten_minutes,
         "-hide_banner -loglevel error -probesize 4000000 -analyzeduration 1500000 "
         "-ss 476.950 -copyts -start_at_zero -i /m/b.avi -avoid_negative_ts make_non_negative -map "
         "0:V:0 "
         "-map 0:a:1? -c:v copy -c:a aac -b:a 192k -ac 2" +
             kTail},
        {"seek in a headered file keeps the fast probe; HEVC tag; no audio",
         {.input_path = "/m/c.mp4", .start_index = 3, .hevc_tag = true, .headered = true},
         &ten_minutes,
         "-hide_banner -loglevel error -probesize 1000000 -analyzeduration 500000 "
         "-ss 8.950 -copyts -start_at_zero -i /m/c.mp4 -avoid_negative_ts make_non_negative -map "
         "0:V:0 "
         "-c:v copy -tag:v hvc1 -an" +
             kTail},
        {"a start offset moves -ss; a start before 0.05 s is 0",
         {.input_path = "/m/d.mkv", .start_index = 1, .start_offset = 0.5, .headered = true},
         &tiny,
         "-hide_banner -loglevel error -probesize 1000000 -analyzeduration 500000 "
         "-ss 0.480 -copyts -start_at_zero -i /m/d.mkv -avoid_negative_ts make_non_negative -map "
         "0:V:0 "
         "-c:v copy -an" +
             kTail},
        {"start before 0.05 s",
         {.input_path = "/m/d.mkv", .start_index = 1, .headered = true},
         &tiny,
         "-hide_banner -loglevel error -probesize 1000000 -analyzeduration 500000 "
         "-ss 0.000 -copyts -start_at_zero -i /m/d.mkv -avoid_negative_ts make_non_negative -map "
         "0:V:0 "
         "-c:v copy -an" +
             kTail},
        {"non-seekable input at 0 without the fast-probe flag",
         {.input_path = "/m/e.ts", .non_seekable = true, .fast_probe = false},
         &ten_minutes,
         "-hide_banner -loglevel error -probesize 4000000 -analyzeduration 1500000 -copyts "
         "-start_at_zero "
         "-seekable 0 -i /m/e.ts -avoid_negative_ts make_non_negative -map 0:V:0 -c:v copy -an" +
             kTail},
    };
    for (const auto& row : rows)
        EXPECT_EQ(joined(build_ffmpeg_remux_args(row.request, *row.plan)), row.expected)
            << row.name;
}

}  // namespace
}  // namespace platform_media::remux_args_test
