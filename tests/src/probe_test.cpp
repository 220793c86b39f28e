/*
 * Checks probing in three layers: run_ffprobe turns one run of the tool into a description or an
 * error, probe_and_keep also writes the outcome to the store, and the library's probe service
 * answers from the store or lets callers share one run. The transient flag on errors links them: a
 * lasting rejection is stored as a placeholder, while a transient failure leaves no row, so a
 * later call probes again. Shell scripts replace the tool where timing or exact output matters;
 * the other tests need the real ffprobe, and one also needs ffmpeg to make its clip.
 */
#include "probe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "io_threads.hpp"
#include "probe_service.hpp"
#include "run_task.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"
#include "test_media.hpp"

namespace velta::probe_test {
namespace {

namespace fs = std::filesystem;

// A shell script standing in for ffprobe.
fs::path fake_ffprobe(const fs::path& dir, const std::string& body) {
    // The name is fixed, so a second call for the same folder overwrites the first script. A test
    // that needs two scripts side by side must give each its own folder.
    fs::path p = dir / "fake-ffprobe";
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// A file that does not exist reads as an empty string, the same as an empty file.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A minimal report of one video stream in an mp4 container.
constexpr const char* kReport =
    R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264","width":160,"height":90}],)"
    R"("format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"1.000000"}})";

TEST(RunFfprobe, DescribesARealFile) {
    test_fs::TempDir dir;
    fs::path file = dir.path() / "clip.mp4";
    // The path is quoted for the shell, and -nostdin keeps ffmpeg from reading the test runner's
    // input. The source has no sound, which is why the audio list must come out empty.
    std::string cmd =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x90:rate=25 -t 1 "
        "-pix_fmt yuv420p -y '" +
        file.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    auto r = test_io::run_task(run_ffprobe("ffprobe", file));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->container, Container::mp4);
    ASSERT_TRUE(r->video);
    // The command names no codec, so ffmpeg picks its default for mp4 and the test asks only that
    // some name is reported.
    EXPECT_FALSE(r->video->codec.empty());
    EXPECT_EQ(r->video->width, 160u);
    EXPECT_EQ(r->video->height, 90u);
    ASSERT_TRUE(r->video->fps);
    EXPECT_DOUBLE_EQ(*r->video->fps, 25.0);
    ASSERT_TRUE(r->duration_sec);
    EXPECT_NEAR(*r->duration_sec, 1.0, 0.1);
    EXPECT_TRUE(r->audio.empty());
}

TEST(RunFfprobe, ClassifiesFailures) {
    test_fs::TempDir dir;
    fs::path text = dir.path() / "notes.mp4";
    std::ofstream(text) << "this is not a video\n";

    // A vanished file may come back: retry later. A file of the wrong kind stays rejected.
    auto missing = test_io::run_task(run_ffprobe("ffprobe", dir.path() / "gone.mp4"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().transient);
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the whole message.
    EXPECT_EQ(missing.error().message.rfind("ffprobe failed: ", 0), 0u) << missing.error().message;
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);

    auto junk = test_io::run_task(run_ffprobe("ffprobe", text));
    ASSERT_FALSE(junk);
    EXPECT_FALSE(junk.error().transient);
    EXPECT_EQ(junk.error().message.rfind("ffprobe failed: ", 0), 0u) << junk.error().message;

    // A tool that cannot be started says nothing about the media file, so the failure is transient
    // even though the same file was just rejected for good.
    auto no_tool = test_io::run_task(run_ffprobe(dir.path() / "no-such-ffprobe", text));
    ASSERT_FALSE(no_tool);
    EXPECT_TRUE(no_tool.error().transient);
    EXPECT_EQ(no_tool.error().message.rfind("spawn ffprobe: ", 0), 0u) << no_tool.error().message;
}

TEST(RunFfprobe, HungToolTimesOut) {
    test_fs::TempDir dir;
    // With exec, sleep takes the shell's place. As a separate child it could outlive the shell and
    // keep the output pipes open after the time limit.
    auto tool = fake_ffprobe(dir.path(), "exec sleep 30");
    auto started = std::chrono::steady_clock::now();
    auto r =
        test_io::run_task(run_ffprobe(tool, dir.path() / "a.mp4", std::chrono::milliseconds(200)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ffprobe timed out");
    EXPECT_TRUE(r.error().transient);
    // The limit is 200 ms and the script sleeps 30 seconds. Ten seconds leaves room for a slow
    // machine and still proves that the sleep was not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(RunFfprobe, OutputPastTheCapsIsDrained) {
    test_fs::TempDir dir;
    // A valid report followed by 5 MiB of blanks on standard output and 1 MiB on
    // standard error: the child must not block on a full pipe, the kept 4 MiB
    // still parse.
    auto tool = fake_ffprobe(dir.path(), std::string("printf '%s' '") + kReport +
                                             "'\n"
                                             "head -c 5242880 /dev/zero | tr '\\0' ' '\n"
                                             "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2\n"
                                             "exit 0");
    auto r = test_io::run_task(run_ffprobe(tool, dir.path() / "a.mp4"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->container, Container::mp4);
    ASSERT_TRUE(r->video);
    EXPECT_EQ(r->video->codec, "h264");

    // Past the cap a failure's message carries at most the kept standard error.
    auto loud = fake_ffprobe(dir.path(), "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2\nexit 1");
    auto failed = test_io::run_task(run_ffprobe(loud, dir.path() / "a.mp4"));
    ASSERT_FALSE(failed);
    // The prefix has 16 characters and the kept standard error at most 65,536 bytes, so the
    // message may have 65,552 at most, although the script wrote 1,048,576.
    EXPECT_LE(failed.error().message.size(), std::string("ffprobe failed: ").size() + 65'536);
}

// What ffprobe makes of each test file: one row per rule of the description.
TEST(RunFfprobe, DescribesTheTestMedia) {
    struct Case {
        std::string file;
        Container container;
        std::string video;  // "" when there is no video
        std::optional<std::uint8_t> bit_depth;
        std::vector<std::string> audio;      // codec:lang:channels:default
        std::vector<std::string> subtitles;  // index:codec:text:lang:forced
        std::vector<ProbeChapter> chapters;
    };
    // In the audio column "aac:und:2:1" is codec aac, language und, two channels, default track.
    // In the subtitle column "3:ass:1:rus:1" is stream 3, codec ass, a text format, language rus,
    // forced. A "-" stands for a language that was not reported, which differs from a reported
    // "und".
    const Case cases[] = {
        {"h264_aac.mp4", Container::mp4, "h264", 8, {"aac:und:2:1"}, {}, {}},
        {"h264_aac.mkv", Container::mkv, "h264", 8, {"aac:-:2:0"}, {}, {}},
        {"ac3_only.mp4", Container::mp4, "h264", 8, {"ac3:und:2:1"}, {}, {}},
        {"two_audio.mkv", Container::mkv, "h264", 8, {"aac:eng:2:1", "aac:rus:2:0"}, {}, {}},
        {"chapters.mkv",
         Container::mkv,
         "h264",
         8,
         {"aac:-:2:0"},
         {},
         {{0, 1, "Opening Credits"}, {1, 4, "The Story"}, {4, 4, "Chapter 12"}}},
        // The cover picture is not the video track.
        {"cover_art.mp4", Container::mp4, "h264", 8, {"aac:und:2:1"}, {}, {}},
        {"subtitles.mkv",
         Container::mkv,
         "h264",
         8,
         {"aac:-:2:0"},
         {"2:subrip:1:eng:0", "3:ass:1:rus:1"},
         {}},
        // No bits_per_raw_sample: the depth comes from the pixel format.
        {"hevc10.mkv", Container::mkv, "hevc", 10, {"aac:-:2:0"}, {}, {}},
        {"vp9_opus.webm", Container::webm, "vp9", std::nullopt, {"opus:-:1:0"}, {}, {}},
        {"mpeg4.avi", Container::avi, "mpeg4", std::nullopt, {"mp3:-:1:0"}, {}, {}},
        {"h264_aac.ts", Container::ts, "h264", 8, {"aac:-:2:0"}, {}, {}},
        {"video_only.mp4", Container::mp4, "h264", 8, {}, {}, {}},
        {"audio_only.m4a", Container::mp4, "", std::nullopt, {"aac:und:2:1"}, {}, {}},
    };
    for (const auto& c : cases) {
        // A failed ASSERT ends the whole test at that row, so the trace is what tells which media
        // file was being checked.
        SCOPED_TRACE(c.file);
        auto r = test_io::run_task(run_ffprobe("ffprobe", test_media::file(c.file)));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->container, c.container);
        if (c.video.empty()) {
            EXPECT_FALSE(r->video);
        } else {
            ASSERT_TRUE(r->video);
            EXPECT_EQ(r->video->codec, c.video);
            // Both sides are optional, so a nullopt row demands that no depth is reported; it does
            // not skip the check.
            EXPECT_EQ(r->video->bit_depth, c.bit_depth);
            EXPECT_EQ(r->video->width, 160u);
            EXPECT_EQ(r->video->height, 90u);
            // An empty optional is unequal to 24.0, so this also fails when the rate is missing.
            EXPECT_EQ(r->video->fps, 24.0);
        }
        // Tracks are flattened to strings so that one comparison covers their number, order and
        // fields, and a mismatch prints both lists in readable form. A missing channel count shows
        // as 0.
        std::vector<std::string> audio;
        for (const auto& a : r->audio)
            audio.push_back(a.codec + ":" + a.lang.value_or("-") + ":" +
                            std::to_string(a.channels.value_or(0)) + ":" +
                            (a.default_ ? "1" : "0"));
        EXPECT_EQ(audio, c.audio);
        std::vector<std::string> subs;
        for (const auto& s : r->subtitles)
            subs.push_back(std::to_string(s.index) + ":" + s.codec + ":" + (s.text ? "1" : "0") +
                           ":" + s.lang.value_or("-") + ":" + (s.forced ? "1" : "0"));
        EXPECT_EQ(subs, c.subtitles);
        EXPECT_EQ(r->chapters, c.chapters);
        ASSERT_TRUE(r->duration_sec);
        // The test files last about four seconds; the tolerance allows for small differences in
        // how containers and codecs round or pad the length.
        EXPECT_NEAR(*r->duration_sec, 4.0, 0.1);
    }

    // Not media: rejected for good. Media cut inside its header: whatever ffprobe
    // makes of it, never a video to play and never a failure to retry.
    // (A file still being written is probed again once its size changes.)
    auto junk = test_io::run_task(run_ffprobe("ffprobe", test_media::file("not_media.mp4")));
    ASSERT_FALSE(junk);
    EXPECT_FALSE(junk.error().transient) << junk.error().message;

    test_fs::TempDir dir;
    fs::path truncated = dir.path() / "truncated.mp4";
    {
        std::ifstream in(test_media::file("h264_aac.mp4"), std::ios::binary);
        // The first 200 bytes of a good mp4 are copied. Both streams are closed by the end of the
        // block, before ffprobe opens the result.
        std::string head(200, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(truncated, std::ios::binary) << head;
    }
    auto cut = test_io::run_task(run_ffprobe("ffprobe", truncated));
    // Either outcome is accepted, a description without video or a lasting rejection, so the test
    // does not depend on how ffprobe treats so short a file.
    if (cut) {
        EXPECT_FALSE(cut->video);
    } else {
        EXPECT_FALSE(cut.error().transient) << cut.error().message;
    }
}

// Supplies probe_and_keep with a real store and a MediaFile filled in by hand, without a scan.
// Tests change file_ directly to stand for another file or a changed one.
class ProbeStore : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "data");
        store_ = Store::open(dir_.path() / "data").value();
        fs::create_directories(dir_.path() / "media");
        std::ofstream(dir_.path() / "media" / "a.mp4") << "x";
        file_.id = "f1";
        file_.root = SharedPath(dir_.path() / "media");
        file_.rel = "a.mp4";
        // Size and mtime deliberately differ from the one-byte file on disk: finding 10 and 1234
        // in a row shows that they were taken from the MediaFile.
        file_.size = 10;
        file_.mtime = 1234;
    }
    fs::path media_file() const { return dir_.path() / "media" / "a.mp4"; }

    struct Row {
        std::string info;
        std::int64_t version = 0;
        std::int64_t size = 0;
        std::int64_t mtime = 0;
    };
    std::optional<Row> row(const std::string& id) {
        return store_->with_connection([&](Db& db) -> std::optional<Row> {
            auto st =
                db.prepare("SELECT info, version, size, mtime FROM probes WHERE id = ?1").value();
            // An ASSERT cannot be used here, because it returns without a value and this lambda
            // has to return one.
            EXPECT_TRUE(st.bind_all(id));
            // No row under this id gives an empty result, which the tests read as nothing kept.
            if (!st.step().value())
                return std::nullopt;
            return Row{st.column_text(0), st.column_int64(1), st.column_int64(2),
                       st.column_int64(3)};
        });
    }

    test_fs::TempDir dir_;
    std::optional<Store> store_;
    MediaFile file_;
};

// Covers four outcomes. A good report is stored; invalid data is stored as the placeholder and
// returned as a success; a denied read and an empty report both return an error and leave no row.
TEST_F(ProbeStore, KeepsSuccessAndRejectionButNotTransientFailures) {
    struct Case {
        std::string script;
        std::optional<std::string> stored;  // the info column, or no row
        std::string error;                  // when nothing is stored
    };
    // The expected text goes through the same reader and writer as the stored one, so key order
    // and number format need not be spelled out. The placeholder below is literal and so pins its
    // exact form.
    const std::string report_json = probe_info_json(read_probe_json(kReport, "a.mp4").value());
    const Case cases[] = {
        {std::string("printf '%s' '") + kReport + "'", report_json, ""},
        {"echo 'a.mp4: Invalid data found when processing input' >&2; exit 1",
         R"({"container":"other","audio":[],"chapters":[],"subtitles":[]})", ""},
        {"echo 'a.mp4: Permission denied' >&2; exit 1", std::nullopt,
         "ffprobe failed: a.mp4: Permission denied"},
        {"exit 0", std::nullopt, ""},  // no report at all: transient
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A fresh id for each case keeps a row stored by one from being found by the next: the
        // first case uses f1, the second f2.
        file_.id = "f" + std::to_string(++n);
        auto tool = fake_ffprobe(dir_.path(), c.script);
        auto r = test_io::run_task(probe_and_keep(*store_, tool, file_, media_file()));
        auto kept = row(file_.id);
        if (c.stored) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(probe_info_json(*r), *c.stored);
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->info, *c.stored);
            EXPECT_EQ(kept->version, 3);
            EXPECT_EQ(kept->size, 10);
            EXPECT_EQ(kept->mtime, 1234);
        } else {
            ASSERT_FALSE(r);
            // An empty error string means that the message is left open; the missing row is still
            // checked.
            if (!c.error.empty()) {
                EXPECT_EQ(r.error().message, c.error);
            }
            EXPECT_FALSE(kept);
        }
    }
}

// A file of the library that makes the real ffprobe read a file outside the
// root: a playlist under a media name (with and without "file:") and a link.
// Neither may report the outside file's streams; real media still probe.
TEST_F(ProbeStore, ReadsNothingOutsideTheRoot) {
    const fs::path media = dir_.path() / "media";
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    fs::copy_file(test_media::file("h264_aac.ts"), outside / "secret.ts");
    fs::copy_file(test_media::file("h264_aac.mkv"), outside / "secret.mkv");
    // The same bytes as secret.mkv, but inside the root. It must probe as video, which shows that
    // the others are refused for where they lead and not because probing is broken.
    fs::copy_file(test_media::file("h264_aac.mkv"), media / "real.mkv");
    const std::string secret = (outside / "secret.ts").string();
    // ffprobe recognises formats by content as well as by name, so a media extension does not stop
    // a playlist from being treated as one. This file names its segment with a "file:" prefix,
    // bare.mp4 uses the plain path, and concat.avi uses ffmpeg's concat script format.
    std::ofstream(media / "playlist.mkv")
        << "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nfile:" << secret << "\n#EXT-X-ENDLIST\n";
    std::ofstream(media / "bare.mp4") << "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n"
                                      << secret << "\n#EXT-X-ENDLIST\n";
    std::ofstream(media / "concat.avi") << "ffconcat version 1.0\nfile '" << secret << "'\n";
    // The target is a playable video, so a placeholder for the link can come only from where it
    // points.
    fs::create_symlink(outside / "secret.mkv", media / "link.mkv");

    struct Case {
        std::string rel;
        bool plays;  // probed as h264 video; otherwise the unreadable placeholder
    };
    const Case cases[] = {
        {"playlist.mkv", false}, {"bare.mp4", false}, {"concat.avi", false},
        {"link.mkv", false},     {"real.mkv", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        file_.id = "g" + std::to_string(++n);
        file_.rel = c.rel;
        auto r = test_io::run_task(probe_and_keep(*store_, "ffprobe", file_, media / c.rel));
        // Refused files succeed here too, because a lasting rejection is returned as the
        // placeholder and not as an error.
        ASSERT_TRUE(r) << r.error().message;
        auto kept = row(file_.id);
        ASSERT_TRUE(kept);
        if (c.plays) {
            EXPECT_EQ(r->container, Container::mkv);
            ASSERT_TRUE(r->video);
            EXPECT_EQ(r->video->codec, "h264");
        } else {
            EXPECT_EQ(kept->info,
                      R"({"container":"other","audio":[],"chapters":[],"subtitles":[]})");
        }
    }
    // The tool itself refuses the playlist, whatever path it is handed.
    auto direct = test_io::run_task(run_ffprobe("ffprobe", media / "playlist.mkv"));
    ASSERT_FALSE(direct);
    EXPECT_FALSE(direct.error().transient) << direct.error().message;
    // The error text must not reveal the outside file's codec either.
    EXPECT_EQ(direct.error().message.find("h264"), std::string::npos);
}

// Follows the failure count of one file through denied reads, failures that are the tool's own, a
// change of mtime and a good probe. The order matters, since each check builds on the count left
// by the steps before it.
TEST_F(ProbeStore, CountsReadFailuresOfAnUnchangedFile) {
    // The result is empty when the file has no row, which the last check tells apart from a count
    // of 0.
    auto count = [&]() -> std::optional<std::int64_t> {
        return store_
            ->with_connection([&](Db& db) {
                return db.query_one<std::int64_t>("SELECT count FROM probe_failures WHERE id = ?1",
                                                  file_.id);
            })
            .value();
    };
    // Each script in its own folder: fake_ffprobe writes one file name.
    auto tool = [&](const std::string& name, const std::string& body) {
        fs::create_directories(dir_.path() / name);
        return fake_ffprobe(dir_.path() / name, body);
    };
    auto denied = tool("denied", "echo 'a.mp4: Permission denied' >&2; exit 1");
    auto probe = [&](const fs::path& ffprobe) {
        return test_io::run_task(probe_and_keep(*store_, ffprobe, file_, media_file()));
    };
    EXPECT_FALSE(probe(denied));
    EXPECT_FALSE(probe(denied));
    EXPECT_EQ(count(), 2);
    // Not the file's fault: a tool that hangs up without a word, a missing tool.
    EXPECT_FALSE(probe(tool("silent", "exit 0")));
    EXPECT_FALSE(probe(dir_.path() / "no-such-ffprobe"));
    // The two tool failures neither added to the count nor reset it.
    EXPECT_EQ(count(), 2);
    file_.mtime += 1;  // changed: the count starts again
    EXPECT_FALSE(probe(denied));
    EXPECT_EQ(count(), 1);
    ASSERT_TRUE(probe(tool("reads", std::string("printf '%s' '") + kReport + "'")));
    // A good probe removes the row altogether, so a later failure would start from nothing.
    EXPECT_EQ(count(), std::nullopt);
}

// The seeded row has the id that SetUp gives file_, but another size, mtime and version. Finding
// 10, 1234 and 3 afterwards shows that the whole row was replaced and that the old one did not
// block the write.
TEST_F(ProbeStore, ReplacesAnOlderRow) {
    store_->with_connection([](Db& db) {
        ASSERT_TRUE(
            db.run("INSERT INTO probes (id, size, mtime, info, version) "
                   "VALUES ('f1', 9, 1, '{}', 2)"));
    });
    auto tool = fake_ffprobe(dir_.path(), std::string("printf '%s' '") + kReport + "'");
    ASSERT_TRUE(test_io::run_task(probe_and_keep(*store_, tool, file_, media_file())));
    auto kept = row("f1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->version, 3);
    EXPECT_EQ(kept->size, 10);
    EXPECT_EQ(kept->mtime, 1234);
}

// Gives the tests a library with one scanned film, so file_ carries the size and mtime that the
// scan recorded, and the probe service that belongs to that library. Service calls are spawned on
// io_, which lets a test hold several at once.
class ProbeServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        media_ = dir_.path() / "media";
        fs::create_directories(media_ / "Film");
        fs::create_directories(dir_.path() / "data");
        std::ofstream(media_ / "Film" / "film.mp4") << "0123456789";
        store_ = Store::open(dir_.path() / "data").value();
        lib_ = open_test_library(*store_, {media_}).value();
        // The index lists the film only after a scan, so this has to come before files() is read.
        ASSERT_TRUE(io_.spawn(lib_.rescanner->rescan()).get());
        auto files = lib_.index->files();
        ASSERT_EQ(files->size(), 1u);
        file_ = files->front();
    }

    fs::path counter() const { return dir_.path() / "runs"; }
    fs::path release() const { return dir_.path() / "release"; }

    // A tool that notes each run in counter(), waits until release() exists,
    // then runs `finish`.
    fs::path gated_ffprobe(const std::string& finish) const {
        // The run is logged before the wait, so the counter also includes runs still held at the
        // gate. The release file is not removed, so once it exists later runs pass straight
        // through.
        return fake_ffprobe(dir_.path(), "echo run >> '" + counter().string() +
                                             "'\n"
                                             "while [ ! -e '" +
                                             release().string() + "' ]; do sleep 0.01; done\n" +
                                             finish);
    }

    test_fs::TempDir dir_;
    fs::path media_;
    std::optional<Store> store_;
    TestLibrary lib_;
    MediaFile file_;
    // Declared last and therefore destroyed first, while the library and store that its tasks use
    // still exist.
    test_io::Threads io_;
};

TEST_F(ProbeServiceTest, CachedMatchesSizeAndMtimeAndDecodes) {
    EXPECT_FALSE(io_.spawn(lib_.probes->cached(file_)).get().value());
    // Writes a row with the file's own mtime and version 3, so only the info and the size vary
    // between the steps below.
    auto put = [&](const std::string& info, std::int64_t size) {
        store_->with_connection([&](Db& db) {
            ASSERT_TRUE(
                db.run("INSERT OR REPLACE INTO probes (id, size, mtime, info, version) "
                       "VALUES (?1, ?2, ?3, ?4, 3)",
                       file_.id, size, file_.mtime, info));
        });
    };
    // This text has no "subtitles" key and must still equal unreadable_probe(): a missing list is
    // read as empty.
    const std::string placeholder = R"({"container":"other","audio":[],"chapters":[]})";
    put(placeholder, static_cast<std::int64_t>(file_.size));
    auto hit = io_.spawn(lib_.probes->cached(file_)).get().value();
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, unreadable_probe());

    // The file has 10 bytes and the row now says 11, so the row no longer describes it and the
    // lookup misses.
    put(placeholder, static_cast<std::int64_t>(file_.size) + 1);  // the file changed since
    EXPECT_FALSE(io_.spawn(lib_.probes->cached(file_)).get().value());

    put("not json", static_cast<std::int64_t>(file_.size));
    // Text that cannot be decoded counts as a miss, not as an error: value() still succeeds and
    // holds nothing.
    EXPECT_FALSE(io_.spawn(lib_.probes->cached(file_)).get().value());
}

TEST_F(ProbeServiceTest, SimultaneousCallersShareOneProbe) {
    // Each run appends to the counter, then waits for the release file; the
    // report it prints is a transient failure, so nothing is stored and only
    // the shared flight keeps a second caller from probing again.
    auto tool = gated_ffprobe("echo 'Permission denied' >&2; exit 1");
    // Both calls are spawned without waiting for either, since the script cannot finish until the
    // release file exists.
    auto a = io_.spawn(lib_.probes->info(file_, tool));
    auto b = io_.spawn(lib_.probes->info(file_, tool));
    // The gate opens only once both callers wait for the one flight.
    ASSERT_TRUE(test_io::spin_until([&] { return lib_.probes->probe_waiters(file_.id) == 2; }));
    std::ofstream(release()) << "";
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_FALSE(ra);
    ASSERT_FALSE(rb);
    EXPECT_EQ(ra.error().message, "ffprobe failed: Permission denied");
    EXPECT_EQ(rb.error().message, ra.error().message);
    // One line in the counter proves that both answers came from a single run; equal messages
    // alone would not.
    EXPECT_EQ(read_text(counter()), "run\n");

    // The flight is over: the next caller probes again.
    auto rc = io_.spawn(lib_.probes->info(file_, tool)).get();
    EXPECT_FALSE(rc);
    // The failure was not stored, so a second run is logged. It does not wait, because the release
    // file is still there.
    EXPECT_EQ(read_text(counter()), "run\nrun\n");
}

TEST_F(ProbeServiceTest, CallerThatGivesUpLeavesTheProbeRunning) {
    auto tool = gated_ffprobe(std::string("printf '%s' '") + kReport + "'");
    // The parameters are taken by value and nothing is captured, so the coroutine's frame owns all
    // it needs while it is suspended.
    auto impatient = [](std::shared_ptr<ProbeService> probes, MediaFile f,
                        fs::path t) -> Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(100));
        // The || operator finishes with whichever side completes first and cancels the other.
        // Index 0 means that the probe answered, index 1 that the 100 ms timer ran out.
        auto r = co_await (probes->info(f, t) || timer.async_wait(boost::asio::use_awaitable));
        co_return r.index() == 0;
    };
    // The gate is still shut, so the script cannot finish and the timer has to win.
    EXPECT_FALSE(io_.spawn(impatient(lib_.probes, file_, tool)).get());  // gave up

    std::ofstream(release()) << "";
    // This call may join the run still in progress or read the row it has stored by then; either
    // way no new run is needed.
    auto later = io_.spawn(lib_.probes->info(file_, tool)).get();
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->container, Container::mp4);
    // Had the cancelled caller taken the probe down with it, the later call would have started
    // another and the counter would hold two lines.
    EXPECT_EQ(read_text(counter()), "run\n");
}

TEST_F(ProbeServiceTest, InfoStoresTheProbeAndThenReadsIt) {
    auto tool = fake_ffprobe(
        dir_.path(), "echo run >> '" + counter().string() + "'\nprintf '%s' '" + kReport + "'");
    auto first = io_.spawn(lib_.probes->info(file_, tool)).get();
    ASSERT_TRUE(first) << first.error().message;
    auto second = io_.spawn(lib_.probes->info(file_, tool)).get();
    ASSERT_TRUE(second);
    // The second answer comes from the stored row, so equality also shows that a description
    // survives being written and read back.
    EXPECT_EQ(*second, *first);
    // Two calls but one run: the second never reached the tool.
    EXPECT_EQ(read_text(counter()), "run\n");
}

}  // namespace
}  // namespace velta::probe_test
