/*
 * Turns sidecar files of various encodings and formats into WebVTT and checks the cache that holds
 * the results. A request names a video and a sidecar number; the table row leads to the file,
 * ffmpeg converts it, and either a .vtt or a ".failed" marker stays in the side folder. Both
 * belong to one state of the sidecar, so an unchanged file isn't converted again and a changed one
 * gets a fresh attempt. Several tests run the installed ffmpeg, others a script that fails or
 * keeps count.
 */
#include "subs/subtitles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "run_task.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace velta::subs::subtitles_test {
namespace {

namespace fs = std::filesystem;
using test_fs::read_all;
using namespace std::string_literals;

constexpr std::string_view kId = "0123456789abcdef";
// The number and timing line of one cue without its text; each test appends the text in the
// encoding it needs.
const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,000\n";

class SubtitlesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(media_);
        fs::create_directories(dir_.path() / "data");
        std::ofstream(media_ / "Movie.mkv") << "not really a video";
        store_.emplace(Store::open(dir_.path() / "data").value());
        file_.id = std::string(kId);
        file_.root = SharedPath(media_);
        file_.rel = "Movie.mkv";
    }

    // A sidecar file beside the video with its row in the sidecars table.
    void add_sidecar(int64_t n, const std::string& rel, const std::string& bytes,
                     std::string kind = "srt") {
        // Binary mode, since the encodings are the point of these tests and the bytes must arrive
        // unaltered.
        std::ofstream(media_ / rel, std::ios::binary) << bytes;
        // The row's mtime is always 0, whatever time the file has. Tests that expect a new attempt
        // change the file's own time on disk.
        auto insert = [&](Db& db) {
            return db.run(
                "INSERT OR REPLACE INTO sidecars (file_id, n, rel, size, mtime, kind, lang, "
                "forced, "
                "sdh) VALUES (?1, ?2, ?3, ?4, 0, ?5, NULL, 0, 0)",
                std::string(kId), n, rel, static_cast<int64_t>(bytes.size()), kind);
        };
        ASSERT_TRUE(store_->with_connection(insert));
    }

    // Each call gives a new object over the same store and cache folder, so one object meets what
    // an earlier one has left on disk.
    std::shared_ptr<Subtitles> open(const fs::path& ffmpeg = "ffmpeg") {
        return Subtitles::open(*store_, dir_.path() / "cache", dir_.path() / "data", ffmpeg)
            .value();
    }

    // Takes off the outer Result and leaves the optional: an empty one is a regular answer, "no
    // subtitles", and not an error.
    std::optional<fs::path> vtt(Subtitles& subs, int64_t n) {
        return test_io::run_task(subs.vtt(file_, n)).value();
    }

    // A stand-in for ffmpeg that runs `script` (sh).
    fs::path fake_ffmpeg(const std::string& script) {
        const auto path = dir_.path() / "fake-ffmpeg";
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Directory order is unspecified, hence the sort. Names beginning with a dot are included, so
    // leftover temporary files show up too.
    std::vector<std::string> cache_entries(const Subtitles& subs) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(subs.side_dir()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test_fs::TempDir dir_{"subtitles"};
    fs::path media_ = dir_.path() / "media";
    std::optional<Store> store_;
    MediaFile file_;
};

TEST_F(SubtitlesTest, EncodingsConvertOnceAndAreServedFromTheCache) {
    struct Row {
        std::string name, bytes, cue;
        std::string kind = "srt";
        // Used by the ASS row: bold turns into <b> tags and the colour is dropped, so no backslash
        // of an override code may remain.
        std::string absent = "";  // text that must not reach the cue
    };
    // In the windows-1251 row the bytes CF F0 E8 E2 E5 F2 spell "Привет". The UTF-16 row begins
    // with the mark FF FE and ends with 1F 04, which is U+041F, "П". Its digit zero is written
    // \x30 because a plain 0 after \0 would be read as part of the octal escape, and the s suffix
    // keeps the zero bytes from ending the string.
    const std::vector<Row> rows{
        {"windows-1251", kSrt + "\xCF\xF0\xE8\xE2\xE5\xF2\n", "Привет"},
        {"utf-8 with mark", "\xEF\xBB\xBF" + kSrt + "Ёлка\n", "Ёлка"},
        {"utf-16le",
         "\xFF\xFE"
         "1\0\n\0\x30\0\x30\0:\0\x30\0\x30\0:\0\x30\0\x31\0,\0\x30\0\x30\0\x30\0 \0-\0-\0>\0 \0\x30\0\x30\0:\0\x30\0\x30\0:\0\x30\0\x32\0,\0\x30\0\x30\0\x30\0\n\0\x1F\x04\n\0"s,
         "П"},
        {"iso-8859-1", kSrt + "Un caf\xE9 cr\xE8me, s'il vous pla\xEEt\n",
         "Un café crème, s'il vous plaît"},
        {"ass with override tags",
         "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
         "Format: Name, Fontname, Fontsize, PrimaryColour, Bold, Italic\n"
         "Style: Default,Arial,20,&H00FFFFFF,0,0\n\n[Events]\n"
         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\b1}Loud{\\b0} and "
         "{\\c&H0000FF&}red{\\c} words\n",
         "<b>Loud</b> and red words", "ass", "\\"},
        {"webvtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nAlready a cue\n", "Already a cue",
         "vtt"},
    };
    auto subs = open();
    for (size_t i = 0; i < rows.size(); ++i) {
        add_sidecar(static_cast<int64_t>(i), "Movie." + std::to_string(i) + "." + rows[i].kind,
                    rows[i].bytes, rows[i].kind);
        auto path = vtt(*subs, static_cast<int64_t>(i));
        ASSERT_TRUE(path) << rows[i].name;
        const std::string text = read_all(*path);
        EXPECT_TRUE(text.starts_with("WEBVTT")) << rows[i].name;
        EXPECT_NE(text.find(rows[i].cue), std::string::npos) << rows[i].name << ":\n" << text;
        if (!rows[i].absent.empty()) {
            EXPECT_EQ(text.find(rows[i].absent), std::string::npos) << rows[i].name << ":\n"
                                                                    << text;
        }
        // The second request must name the same file; a second result under another name would
        // also break the count below.
        EXPECT_EQ(vtt(*subs, static_cast<int64_t>(i)), path) << rows[i].name;
    }
    // One .vtt per sidecar and nothing half-written.
    auto entries = cache_entries(*subs);
    // Equal counts mean that neither a failure marker nor a second copy lies beside the six
    // results.
    ASSERT_EQ(entries.size(), rows.size());
    for (const auto& e : entries) {
        EXPECT_TRUE(e.starts_with(std::string(kId) + "-")) << e;
        EXPECT_TRUE(e.ends_with(".vtt")) << e;
    }
}

TEST_F(SubtitlesTest, NothingForAMissingRowOrFile) {
    auto subs = open();
    // No row exists yet; the second request below has a row whose file is gone. Neither case
    // writes a marker, so a file that turns up later isn't held back.
    EXPECT_EQ(vtt(*subs, 0), std::nullopt);
    add_sidecar(0, "Movie.srt", kSrt + "x\n");
    fs::remove(media_ / "Movie.srt");
    EXPECT_EQ(vtt(*subs, 0), std::nullopt);
    EXPECT_TRUE(cache_entries(*subs).empty());
}

TEST_F(SubtitlesTest, AFailedConversionIsMarkedAndTriedAgainOnceTheFileChanges) {
    add_sidecar(0, "Movie.srt", kSrt + "x\n");
    // cat reads stdin to its end before the script fails, so the failure comes from the exit
    // status and not from a pipe broken on the writing side.
    auto failing = open(fake_ffmpeg("cat >/dev/null; echo 'Invalid data' >&2; exit 1"));
    EXPECT_EQ(vtt(*failing, 0), std::nullopt);
    auto entries = cache_entries(*failing);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].ends_with(".failed")) << entries[0];
    // The marker holds while the file is unchanged, whatever ffmpeg would do now.
    auto working = open();
    EXPECT_EQ(vtt(*working, 0), std::nullopt);
    // A new modification time is a new state of the sidecar.
    const auto when = fs::last_write_time(media_ / "Movie.srt");
    // Moves the time by a clear step. Rewriting the same bytes might fall within the clock's
    // resolution and leave the state looking unchanged.
    fs::last_write_time(media_ / "Movie.srt", when + std::chrono::seconds(5));
    auto path = vtt(*working, 0);
    ASSERT_TRUE(path);
    EXPECT_TRUE(read_all(*path).starts_with("WEBVTT"));
}

TEST_F(SubtitlesTest, ASidecarRealFfmpegRejectsIsMarkedUntilItIsRewritten) {
    // One cue line above 1 MiB: the WebVTT encoder fails with "Buffer too
    // small for ASS event" and ffmpeg exits 1, after some 15 s of work (its
    // cost grows with the square of the cue length).
    add_sidecar(0, "Movie.srt", kSrt + std::string(1100 * 1024, 'a') + "\n");
    auto subs = open();
    EXPECT_EQ(vtt(*subs, 0), std::nullopt);
    auto entries = cache_entries(*subs);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].ends_with(".failed")) << entries[0];
    // Answered from the marker; without it this line would cost the whole slow attempt again.
    EXPECT_EQ(vtt(*subs, 0), std::nullopt);

    const auto before = fs::last_write_time(media_ / "Movie.srt");
    add_sidecar(0, "Movie.srt", kSrt + "Short again\n");
    // Counts from the time before the rewrite, so the new state differs from the marked one
    // however quickly the test got here.
    fs::last_write_time(media_ / "Movie.srt", before + std::chrono::seconds(5));
    auto path = vtt(*subs, 0);
    ASSERT_TRUE(path);
    EXPECT_EQ(read_all(*path), "WEBVTT\n\n00:01.000 --> 00:02.000\nShort again\n");
    entries = cache_entries(*subs);
    // The marker of the old state isn't removed. It stays beside the new .vtt without effect,
    // because the changed file no longer matches it.
    ASSERT_EQ(entries.size(), 2u);
    auto ending_in = [&entries](std::string_view ext) {
        return std::count_if(entries.begin(), entries.end(),
                             [ext](const std::string& e) { return e.ends_with(ext); });
    };
    EXPECT_EQ(ending_in(".failed"), 1);
    EXPECT_EQ(ending_in(".vtt"), 1);
}

TEST_F(SubtitlesTest, BadSidecarBytesConvertToWhatFfmpegMakesOfThemAndLeaveNoTemporaryFile) {
    std::string binary;
    // The values 0 to 255 sixteen times over, so zero bytes, control characters and invalid UTF-8
    // all occur.
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char>(i % 256);
    // C3 starts a two-byte character but 28 can't continue it, and A0 can't start one. Read as
    // ISO-8859-1 the same bytes are "Ã(", a no-break space and "¡", which the last row expects.
    const std::string broken_line = "line \xC3\x28 and \xA0\xA1 again\n";
    struct Row {
        std::string name, bytes, vtt;
    };
    const std::vector<Row> rows{
        {"empty file", "", "WEBVTT\n"},
        // No timing line anywhere in the bytes: no cue.
        {"binary bytes", binary, "WEBVTT\n"},
        // Invalid as UTF-8 and mostly ASCII letters: read as ISO-8859-1.
        {"invalid utf-8", kSrt + broken_line + broken_line + broken_line,
         "WEBVTT\n\n00:01.000 --> 00:02.000\n"
         "line \u00C3( and \u00A0\u00A1 again\n"
         "line \u00C3( and \u00A0\u00A1 again\n"
         "line \u00C3( and \u00A0\u00A1 again\n"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        add_sidecar(static_cast<int64_t>(i), "Movie." + std::to_string(i) + ".srt", rows[i].bytes);
        auto subs = open();
        auto path = vtt(*subs, static_cast<int64_t>(i));
        ASSERT_TRUE(path);
        EXPECT_EQ(read_all(*path), rows[i].vtt);
        // Only finished entries in the cache folder: no temporary file stays.
        const auto entries = cache_entries(*subs);
        // The cache folder is shared by the rows, so it must grow by exactly one entry each time.
        EXPECT_EQ(entries.size(), i + 1);
        for (const auto& e : entries)
            EXPECT_TRUE(!e.starts_with(".") && (e.ends_with(".vtt") || e.ends_with(".failed")))
                << e;
    }
}

TEST_F(SubtitlesTest, AnOversizedSidecarIsMarkedWithoutRunningFfmpeg) {
    add_sidecar(0, "Movie.srt", kSrt);
    // One byte above the limit. The row still holds the small size from before, so the limit has
    // to be applied to the file itself.
    fs::resize_file(media_ / "Movie.srt", kMaxSidecarBytes + 1);
    // "$0" is the script's own path, so a run would leave "fake-ffmpeg.ran" beside it; the check
    // below relies on that name.
    auto subs = open(fake_ffmpeg("touch \"$0.ran\"; exit 1"));
    EXPECT_EQ(vtt(*subs, 0), std::nullopt);
    EXPECT_FALSE(fs::exists(dir_.path() / "fake-ffmpeg.ran"));
    auto entries = cache_entries(*subs);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].ends_with(".failed"));
}

TEST_F(SubtitlesTest, ConcurrentRequestsShareOneConversion) {
    add_sidecar(0, "Movie.srt", kSrt + "x\n");
    const auto count = dir_.path() / "runs";
    // Each run adds a line to the count file. The pause of 0.3 s keeps the first conversion busy
    // while the other requests arrive, and then the real ffmpeg takes over with the same
    // arguments.
    auto subs =
        open(fake_ffmpeg("echo run >> '" + count.string() + "'; sleep 0.3; exec ffmpeg \"$@\""));
    boost::asio::io_context io;
    std::vector<std::future<Result<std::optional<fs::path>>>> waits;
    for (int i = 0; i < 5; ++i)
        waits.push_back(boost::asio::co_spawn(io, subs->vtt(file_, 0), boost::asio::use_future));
    // The five requests are only queued until this call, which then runs them interleaved on this
    // one thread. It returns when all have finished, so the get() calls below don't wait.
    io.run();
    std::optional<fs::path> first;
    for (auto& w : waits) {
        auto got = w.get();
        // Two layers: the Result must hold a value, and the optional inside it a path.
        ASSERT_TRUE(got && *got);
        if (!first)
            first = *got;
        EXPECT_EQ(*got, first);
    }
    // A single line means that ffmpeg was started once for all five. Equal paths alone wouldn't
    // prove it, since repeated conversions could write to the same name.
    EXPECT_EQ(read_all(count), "run\n");
}

}  // namespace
}  // namespace velta::subs::subtitles_test
