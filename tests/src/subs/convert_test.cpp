/*
 * Checks the conversion of sidecar text to WebVTT by an ffmpeg process. The first test needs a
 * real ffmpeg and looks for one expected cue per format. The failure tests put a shell script or a
 * missing path in its place, and check the error message for a bad exit, a signal, wrong output, a
 * timeout and a program that cannot be started.
 */
#include "subs/convert.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "run_task.hpp"
#include "temp_dir.hpp"

namespace velta::subs::convert_test {
namespace {

using namespace std::chrono_literals;

// Runs the conversion task to its end on behalf of the test. The 60 s default leaves ample room,
// so only the test of the limit passes a short one.
Result<std::string> convert(std::string text, SidecarKind kind,
                            const std::filesystem::path& ffmpeg = "ffmpeg",
                            std::chrono::milliseconds limit = 60s) {
    return test_io::run_task(convert_to_vtt(ffmpeg, std::move(text), kind, limit));
}

TEST(ConvertToVtt, SubRipAssAndWebVttBecomeWebVtt) {
    struct Row {
        std::string name;
        SidecarKind kind;
        std::string text;
        // Only a part of the output is compared. The cue times lose their zero hours, so
        // 00:00:01,000 becomes 00:01.000, and the ASS bold override becomes a <b> tag.
        std::string cue;  // a line the output must hold
    };
    const std::vector<Row> rows{
        {"subrip", SidecarKind::Srt, "1\n00:00:01,000 --> 00:00:02,500\nПривет, мир\n\n",
         "00:01.000 --> 00:02.500\nПривет, мир"},
        {"ass with styling", SidecarKind::Ass,
         "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
         "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
         "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
         "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
         "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,"
         "10,0\n\n[Events]\n"
         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\b1}Жирный{\\b0} текст\n",
         "00:03.000 --> 00:04.000\n<b>Жирный</b> текст"},
        {"webvtt", SidecarKind::Vtt, "WEBVTT\n\n00:00:05.000 --> 00:00:06.000\nHello\n",
         "00:05.000 --> 00:06.000\nHello"},
    };
    for (const auto& r : rows) {
        auto vtt = convert(r.text, r.kind);
        ASSERT_TRUE(vtt) << r.name << ": " << vtt.error().message;
        EXPECT_TRUE(vtt->starts_with("WEBVTT")) << r.name;
        EXPECT_NE(vtt->find(r.cue), std::string::npos) << r.name << ":\n" << *vtt;
    }
}

// A stand-in for ffmpeg that runs `script` (sh).
std::filesystem::path fake_ffmpeg(const test_fs::TempDir& dir, const std::string& script) {
    const auto path = dir.path() / "ffmpeg";
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run; Linux refuses to execute a file that is open for
    // writing.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(ConvertToVtt, AFailedRunOrOutputThatIsNotWebVttIsAFailure) {
    struct Row {
        std::string script, message;
    };
    // Each script reads its input to the end before it finishes. The last one exits with 0, so
    // only the check of the output itself can reject it.
    const std::vector<Row> rows{
        {"cat >/dev/null; echo 'Invalid data found when processing input' >&2; exit 1",
         "ffmpeg exited with 1: Invalid data found when processing input"},
        {"cat >/dev/null; kill -9 $$", "ffmpeg killed by signal 9"},
        {"cat >/dev/null; echo '1'; echo '00:00:01,000 --> 00:00:02,000'", "output is not WebVTT"},
    };
    for (const auto& r : rows) {
        // The script has the same file name each time, so each row gets its own directory.
        test_fs::TempDir dir("convert");
        auto vtt = convert("1\n00:00:01,000 --> 00:00:02,000\nx\n", SidecarKind::Srt,
                           fake_ffmpeg(dir, r.script));
        ASSERT_FALSE(vtt) << r.script;
        EXPECT_EQ(vtt.error().message, r.message);
    }
}

TEST(ConvertToVtt, AHangingFfmpegIsKilledAtTheLimit) {
    test_fs::TempDir dir("convert");
    // With exec, sleep takes the place of the shell, so killing the process ends the sleep too and
    // leaves no child behind.
    const auto fake = fake_ffmpeg(dir, "exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto vtt = convert("1\n00:00:01,000 --> 00:00:02,000\nx\n", SidecarKind::Srt, fake, 300ms);
    ASSERT_FALSE(vtt);
    // The limit is reported in whole seconds, rounded up: 300 ms reads as 1 s.
    EXPECT_EQ(vtt.error().message, "ffmpeg ran past 1 s");
    // Well below the 30 s sleep, so a return within this time shows that the process was killed
    // and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ConvertToVtt, MissingFfmpegSaysSo) {
    auto vtt = convert("x", SidecarKind::Srt, "/nonexistent/ffmpeg");
    ASSERT_FALSE(vtt);
    EXPECT_TRUE(vtt.error().message.starts_with("ffmpeg: ")) << vtt.error().message;
}

}  // namespace
}  // namespace velta::subs::convert_test
