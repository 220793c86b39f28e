/*
 * Runs single ffmpeg passes that copy the text streams of a video into WebVTT files, and checks
 * what each outcome leaves on disk. Success leaves a folder called pass_name, a failure leaves a
 * ".failed" marker of that name, and a pass that was killed through its control or never ran
 * leaves nothing. The pass runs on the fixture's threads while the test steers it through a
 * PassControl: pause, resume, kill, and the child's pid once there is one.
 */
#include "subs/pass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io_threads.hpp"
#include "subs/listing.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"
#include "test_media.hpp"

namespace velta::subs::pass_test {
namespace {

namespace fs = std::filesystem;
using test_fs::names_in;
using test_fs::process_state;
using test_fs::read_all;
using namespace std::chrono_literals;

// ffmpeg applies output options to the next output file only, so the map, codec and format are
// repeated for each stream. "0:5" means stream 5 of the first input, and the same number names the
// file, 5.vtt.
TEST(BuildPassArgs, InputThenOneOutputPerStream) {
    const std::vector<std::string> expected{
        "-nostdin", "-v",     "error", "-i",     "/m/Film.mkv",      "-map", "0:2",
        "-c:s",     "webvtt", "-f",    "webvtt", "/e/.x.part/2.vtt", "-map", "0:5",
        "-c:s",     "webvtt", "-f",    "webvtt", "/e/.x.part/5.vtt"};
    EXPECT_EQ(build_pass_args("/m/Film.mkv", {2, 5}, "/e/.x.part"), expected);
}

class PassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(emb_);
        fs::create_directories(media_);
        std::ofstream(media_ / "Film.mkv") << "video";
        file_.id = "0123456789abcdef";
        file_.root = SharedPath(media_);
        file_.rel = "Film.mkv";
        // Matches the five bytes of "video" written above. The modification time is a fixed number
        // instead of the file's own, which keeps name() constant through a test.
        file_.size = 5;
        file_.mtime = 1'700'000'000'000;
    }

    // A stand-in for ffmpeg that runs `script` (sh).
    fs::path fake_ffmpeg(const std::string& script) {
        const auto path = dir_.path() / "fake-ffmpeg";
        // The unnamed stream is closed at the end of this statement, so the script is complete on
        // disk before it is made executable and started.
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // Returns while the pass is still running, so the caller must keep control alive until the
    // future is ready. The task lives in the fixture and points at file_; a second start would
    // overwrite it, so the earlier pass must have ended by then.
    std::future<PassResult> start(const fs::path& ffmpeg, PassControl& control,
                                  std::chrono::milliseconds limit = 60s,
                                  std::vector<uint32_t> streams = {1, 2}) {
        task_ = PassTask{&file_, std::move(streams)};
        return io_.spawn(run_pass(ffmpeg, emb_, task_, control, limit));
    }

    // Waiting inside the return statement keeps the local control alive for the whole pass.
    PassResult run(const fs::path& ffmpeg, std::chrono::milliseconds limit = 60s) {
        PassControl control;
        return start(ffmpeg, control, limit).get();
    }

    std::string name() const { return pass_name(file_); }

    test_fs::TempDir dir_{"pass"};
    fs::path emb_ = dir_.path() / "emb";
    fs::path media_ = dir_.path() / "media";
    MediaFile file_;
    PassTask task_;
    // Declared last and therefore destroyed first, before the task, the file and the folders that
    // a pass works with.
    test_io::Threads io_{2};
};

TEST_F(PassTest, RealFfmpegCopiesTheSubRipAndAssStreamsOut) {
    const fs::path mkv = test_media::file("subs_srt_ass.mkv");
    file_.root = SharedPath(mkv.parent_path());
    file_.rel = mkv.filename().string();
    // The plain name is looked up in PATH, so this test needs an installed ffmpeg.
    const PassResult result = run("ffmpeg");
    ASSERT_EQ(result.outcome, PassOutcome::done) << result.detail;
    EXPECT_EQ(names_in(emb_), std::vector<std::string>{name()});
    EXPECT_EQ(names_in(emb_ / name()), (std::vector<std::string>{"1.vtt", "2.vtt"}));
    const std::string srt = read_all(emb_ / name() / "1.vtt");
    const std::string ass = read_all(emb_ / name() / "2.vtt");
    EXPECT_TRUE(srt.starts_with("WEBVTT")) << srt;
    EXPECT_NE(srt.find("Привет"), std::string::npos) << srt;
    EXPECT_TRUE(ass.starts_with("WEBVTT")) << ass;
    EXPECT_EQ(ass.find("{\\"), std::string::npos) << "override codes left in:\n" << ass;
}

TEST_F(PassTest, FailuresLeaveTheMarkerAndNoFolder) {
    struct Row {
        std::string name, script, detail;
    };
    // Text on stderr is appended to the exit status, and the silent signal row ends after the
    // number. "$$" is the shell's own pid, so the very process that the pass started dies from the
    // signal, 11 being SIGSEGV.
    const std::vector<Row> rows{
        {"exit status", "echo 'Invalid data found' >&2; exit 1",
         "ffmpeg exited with 1: Invalid data found"},
        {"signal", "kill -SEGV $$", "ffmpeg killed by signal 11"},
    };
    for (const auto& row : rows) {
        // Both rows share one name(), so a marker left by the first would let the second pass its
        // check without writing any.
        fs::remove_all(emb_);
        fs::create_directories(emb_);
        const PassResult result = run(fake_ffmpeg(row.script));
        EXPECT_EQ(result.outcome, PassOutcome::failed) << row.name;
        EXPECT_EQ(result.detail, row.detail) << row.name;
        EXPECT_EQ(names_in(emb_), std::vector<std::string>{name() + ".failed"}) << row.name;
    }
}

TEST_F(PassTest, AMissingFfmpegOrAShutdownKeepsNothing) {
    // A program that can't be started says nothing about the video, so this is not_run and not
    // failed, and no marker would keep the file from a later attempt.
    EXPECT_EQ(run(dir_.path() / "no-such-ffmpeg").outcome, PassOutcome::not_run);
    EXPECT_TRUE(names_in(emb_).empty());

    PassControl control;
    // exec puts sleep in the shell's place under the same pid, so a signal to that pid reaches the
    // process that is really waiting.
    auto pass = start(fake_ffmpeg("exec sleep 30"), control);
    ASSERT_TRUE(test_io::spin_until([&] { return control.pid() != 0; }));
    control.kill();
    EXPECT_EQ(pass.get().outcome, PassOutcome::killed);
    EXPECT_TRUE(names_in(emb_).empty());
}

// The limit counts running time only: a pass paused for longer than its
// limit lives on, and is killed once it has run for the limit in all.
TEST_F(PassTest, PausedTimeDoesNotCountTowardTheLimit) {
    PassControl control;
    control.pause();  // before the child exists: it is stopped as soon as it does
    auto pass = start(fake_ffmpeg("exec sleep 30"), control, 300ms);
    ASSERT_TRUE(test_io::spin_until([&] { return control.pid() != 0; }));
    const int pid = control.pid();
    // "T" is how Linux reports a stopped process. Waiting for it makes sure that the sleep below
    // measures paused time from its first moment.
    ASSERT_TRUE(test_io::spin_until([&] { return process_state(pid) == "T"; }));
    std::this_thread::sleep_for(600ms);  // twice the limit, all of it paused
    EXPECT_EQ(process_state(pid), "T");
    EXPECT_EQ(pass.wait_for(0ms), std::future_status::timeout);

    control.resume();
    // Asks for "no longer stopped" and not for one given state, because the child has just 300 ms
    // left and may already be gone when it is looked at.
    ASSERT_TRUE(test_io::spin_until([&] { return process_state(pid) != "T"; }));
    const PassResult result = pass.get();
    EXPECT_EQ(result.outcome, PassOutcome::failed);
    EXPECT_EQ(result.detail, "ffmpeg ran past 300 ms");
    // took covers the pause as well: at least 600 ms stopped plus 300 ms of running make 900 ms,
    // although the limit counted the 300 alone.
    EXPECT_GE(result.took, 900ms);
    EXPECT_EQ(names_in(emb_), std::vector<std::string>{name() + ".failed"});
}

}  // namespace
}  // namespace velta::subs::pass_test
