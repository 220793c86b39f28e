// Remux sessions over Debian's ffmpeg on the small test files.
#include "platform_media/artifact_wait.hpp"
#include "platform_media/process.hpp"
#include "platform_media/remux_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "remux_test_support.hpp"
#include "temp_dir.hpp"
#include "test_media.hpp"

namespace platform_media::remux_ffmpeg_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remux_test::process_gone;
using remux_test::run_flow;

// Builds a session over a test file with a uniform plan for `duration`, but starts no worker: the
// tests call start_remux_worker themselves. `ffmpeg` can name another program, which the failure
// tests use.
std::shared_ptr<RemuxSession> make_session(asio::any_io_executor ex, const std::string& file,
                                           double duration, SessionLimits limits,
                                           bool audio_copy = true, std::string ffmpeg = "ffmpeg") {
    // `duration` is not read from the file, so the caller has to pass one that matches it.
    WorkerRequest request{.input_path = test_media::file(file).string(),
                          .has_audio = true,
                          .audio_copy = audio_copy,
                          .headered = true};
    return std::make_shared<RemuxSession>(
        "test:" + file, std::move(ffmpeg), std::move(request),
        std::make_shared<const SegmentPlan>(uniform_plan_within_cap(duration)), limits, ex);
}

// Turns a relative limit into the absolute deadline that wait_for_artifact takes. This is no
// coroutine itself, so the clock starts at the call and not when the task is first awaited.
// Without a generation the wait is not tied to a particular worker run.
Task<ArtifactResult> wait_for(const std::shared_ptr<RemuxSession>& session, Artifact a,
                              std::chrono::milliseconds limit = 10s,
                              std::optional<std::uint64_t> generation = std::nullopt) {
    return wait_for_artifact(session, a, generation, std::chrono::steady_clock::now() + limit,
                             artifact_label(a));
}

void expect_refused(const ArtifactResult& r, int status, const std::string& message) {
    // Leaves only this helper, not the test, but does so before error() is read from a result that
    // holds a value. Being a plain function, it can use ASSERT where the coroutines calling it
    // cannot.
    ASSERT_FALSE(r) << "got " << (*r)->size() << " bytes";
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().message, message);
}

// Waits until the worker has exited or 10 s have passed. It returns silently in both cases, so
// callers check `exited` afterwards. Both pointers are taken by value and keep their objects alive
// across suspensions, even when the session is already gone.
Task<void> until_exited(std::shared_ptr<Watch> progress, std::shared_ptr<Fmp4Worker> worker) {
    const auto until = Watch::Clock::now() + 10s;
    for (;;) {
        // Read before the snapshot: if the worker exits between the check and the wait, the value
        // has moved on from `seen`, and the change is not missed.
        const auto seen = progress->value();
        if (worker->snapshot().exited || Watch::Clock::now() >= until)
            co_return;
        co_await progress->wait_change(seen, until);
    }
}

// Stream and frame facts of `bytes` as ffprobe reads them:
// "codec frames,codec frames" and the video start time.
struct Probed {
    std::string streams;
    // Negative until a stream line has been read, which also marks the first line as the one to
    // take the time from. Video comes first because the remux maps it first.
    double video_start = -1;
};

Task<Probed> probe_bytes(const fs::path& dir, const std::string& bytes) {
    const fs::path file = dir / "joined.mp4";
    // The temporary stream closes at the end of the statement, so ffprobe finds a complete file.
    // Each call overwrites the same file, so calls that share a folder must not overlap.
    std::ofstream(file, std::ios::binary) << bytes;
    // `nb_read_frames` is filled in only when `-count_frames` makes ffprobe read the frames. The
    // fields come out in ffprobe's own order, start time before frame count, not in the order
    // requested here.
    std::vector<std::string> args = {"-v",
                                     "error",
                                     "-count_frames",
                                     "-show_entries",
                                     "stream=codec_name,nb_read_frames,start_time",
                                     "-of",
                                     "csv=p=0",
                                     file.string()};
    auto out = co_await run_process("ffprobe", std::move(args));
    Probed probed;
    // Any text on standard error counts as a failure too, since ffprobe can complain about damaged
    // data and still exit with 0.
    EXPECT_TRUE(out && out->status.success() && out->err.empty())
        << (out ? out->err : out.error().message);
    if (!out)
        co_return probed;
    // Lines "h264,0.021000,1440".
    std::size_t at = 0;
    while (at < out->out.size()) {
        // For a last line without a line break `end` is npos: substr then takes the rest and `at`
        // moves to the size, which ends the loop.
        auto end = out->out.find('\n', at);
        const std::string line = out->out.substr(at, end - at);
        at = end == std::string::npos ? out->out.size() : end + 1;
        // In "h264,0.021000,1440" the commas are at 4 and 13, so the time is the 8 characters from
        // 5 and the count starts at 14. A line with fewer than two commas is skipped.
        const auto c1 = line.find(','), c2 = line.rfind(',');
        if (c1 == std::string::npos || c1 == c2)
            continue;
        const std::string codec = line.substr(0, c1);
        if (probed.video_start < 0)
            probed.video_start = std::stod(line.substr(c1 + 1, c2 - c1 - 1));
        probed.streams += (probed.streams.empty() ? "" : ",") + codec + " " + line.substr(c2 + 1);
    }
    co_return probed;
}

// Decodes `bytes` fully; true when ffmpeg succeeds and reports no error.
// Millisecond timestamps (Matroska) make the null muxer complain about equal
// decode times however the file is read, the source itself too: that line
// is no fault of the remux.
Task<bool> decodes(const fs::path& dir, const std::string& bytes) {
    const fs::path file = dir / "decode.mp4";
    std::ofstream(file, std::ios::binary) << bytes;
    // The null output decodes every frame and writes no file, so what remains on standard error
    // are the complaints about the data.
    std::vector<std::string> args = {"-v", "error", "-i", file.string(), "-f", "null", "-"};
    auto out = co_await run_process("ffmpeg", std::move(args));
    if (!out)
        co_return false;
    std::string errors;
    std::size_t at = 0;
    while (at < out->err.size()) {
        auto end = out->err.find('\n', at);
        const std::string line = out->err.substr(at, end - at);
        at = end == std::string::npos ? out->err.size() : end + 1;
        if (line.find("non monotonically increasing dts to muxer") == std::string::npos)
            errors += line + "\n";
    }
    // Shows the remaining messages in the test log, which the plain bool given to the caller could
    // not.
    EXPECT_EQ(errors, "");
    co_return out->status.success() && errors.empty();
}

TEST(RemuxFfmpeg, SessionProducesEverySegmentOfAUniformPlanAndTheyDecode) {
    struct Row {
        std::string file;
        double duration;
        bool audio_copy;
        std::size_t segments;
        std::string streams;
    };
    // A uniform plan opens with a span of 1 s and goes on in steps of 4 s: 60 s gives 1 + 14 × 4 +
    // 3, which is 16 spans, and 4 s gives 1 + 3, which is 2. The last row has audio_copy off, so
    // its audio has to come out as AAC from an encoder.
    const std::vector<Row> rows = {
        {"long/h264_aac_60s.mp4", 60, true, 16, "h264 1440,aac 2814"},
        {"h264_aac.mkv", 4, true, 2, "h264 96,aac 189"},
        {"ac3_only.mp4", 4, false, 2, "h264 96,aac 189"},
    };
    test_fs::TempDir dir("velta-remux");
    for (const auto& row : rows) {
        auto flow = [&]() -> Task<void> {
            // 32 segments ahead is more than any plan here has, so the worker is never held back
            // and can reach the end of the file.
            auto session = make_session(co_await asio::this_coro::executor, row.file, row.duration,
                                        {.segments_ahead = 32}, row.audio_copy);
            EXPECT_EQ(session->plan()->spans.size(), row.segments);
            start_remux_worker(session, 0);
            auto init = co_await wait_for(session, Artifact::init());
            EXPECT_TRUE(init) << row.file << ": " << (init ? "" : init.error().message);
            // The result holds a pointer to the bytes, hence two dereferences. The init segment
            // followed by all media segments in order forms one playable file, which is what gets
            // probed.
            std::string joined = init ? **init : "";
            for (std::uint64_t i = 0; i < row.segments; ++i) {
                // Moves the demand along with the reading, as a client that plays from start to
                // end would.
                session->set_requested_index(static_cast<std::int64_t>(i));
                auto seg = co_await wait_for(session, Artifact::segment(i));
                EXPECT_TRUE(seg) << row.file << " " << i << ": "
                                 << (seg ? "" : seg.error().message);
                // After a failed wait the loop goes on, so the frame counts below show how much is
                // missing.
                if (seg)
                    joined += **seg;
            }
            const auto probed = co_await probe_bytes(dir.path(), joined);
            EXPECT_EQ(probed.streams, row.streams) << row.file;
            EXPECT_TRUE(co_await decodes(dir.path(), joined)) << row.file;
            const auto worker = session->worker();
            // The summary is read only after the exit, when no more standard error can arrive.
            // stop() comes last, so the exit seen here is ffmpeg's own and not a kill.
            co_await until_exited(session->progress_watch(), worker);
            EXPECT_TRUE(worker->snapshot().exited);
            EXPECT_EQ(worker->stderr_summary(), "");
            session->stop();
        };
        // Each row is run to its end before the next begins, as the coroutine refers to `row` and
        // `flow` of this iteration.
        run_flow(flow());
    }
}

TEST(RemuxFfmpeg, SeekRestartsAtTheSegmentUnderANewGeneration) {
    test_fs::TempDir dir("velta-remux");
    auto flow = [&]() -> Task<void> {
        auto session = make_session(co_await asio::this_coro::executor, "long/h264_aac_60s.mp4", 60,
                                    {.segments_ahead = 6});
        // Kept so that the replaced worker can still be examined after the restart.
        const auto first = start_remux_worker(session, 0);
        const auto init = co_await wait_for(session, Artifact::init());
        EXPECT_TRUE(co_await wait_for(session, Artifact::segment(2)));
        // Taken before the restart, so that it stands for a request that an earlier position of
        // the player had made.
        const std::uint64_t before = session->generation();

        // Span 10 starts at 37 s; ffmpeg starts at the keyframe at 36 s,
        // which the slicer drops as pre-roll.
        session->set_requested_index(10);
        const auto second = restart_remux_worker(session, 10);
        EXPECT_EQ(session->generation(), before + 1);
        EXPECT_EQ(second->generation(), before + 1);
        // Tied to the new generation, so the segment has to come from the second worker.
        auto seg = co_await wait_for(session, Artifact::segment(10), 10s, before + 1);
        EXPECT_TRUE(seg) << (seg ? "" : seg.error().message);
        if (init && seg) {
            // The init segment is from the first worker and the media segment from the second.
            // They must fit together, since a player that seeks does not load the init segment
            // again. 96 frames are the 4 s of span 10 alone; pre-roll left in would raise the
            // count and move the start towards 36 s.
            const auto probed = co_await probe_bytes(dir.path(), **init + **seg);
            EXPECT_EQ(probed.streams, "h264 96,aac 187");
            EXPECT_NEAR(probed.video_start, 37.02, 0.05);
            EXPECT_TRUE(co_await decodes(dir.path(), **init + **seg));
        }
        // A request made before the seek, for a segment the new worker will
        // not reach (back-pressure).
        expect_refused(co_await wait_for(session, Artifact::segment(20), 10s, before), 503,
                       "HLS request superseded by seek");

        // The restart replaces the first worker, whose ffmpeg has to be killed and reaped even
        // though the session lives on.
        co_await until_exited(session->progress_watch(), first);
        EXPECT_TRUE(first->snapshot().exited);
        EXPECT_TRUE(process_gone(first->pid()));
        session->stop();
    };
    run_flow(flow());
}

// A wait that runs out while the worker is healthy gives 503, which tells a client to try again,
// in contrast to the 502 of a failed ffmpeg.
TEST(RemuxFfmpeg, SegmentNotProducedByItsDeadlineIsStillBuffering) {
    auto flow = [&]() -> Task<void> {
        auto session = make_session(co_await asio::this_coro::executor, "long/h264_aac_60s.mp4", 60,
                                    {.segments_ahead = 2});
        start_remux_worker(session, 0);
        // With two segments ahead and no demand beyond the start, the worker is held back long
        // before segment 10, so the 300 ms pass however fast the machine is.
        expect_refused(co_await wait_for(session, Artifact::segment(10), 300ms), 503,
                       "HLS remux failed to produce seg-00010.m4s: still buffering (timeout)");
        // Demand moves the worker on.
        session->set_requested_index(9);
        EXPECT_TRUE(co_await wait_for(session, Artifact::segment(10)));
        session->stop();
    };
    run_flow(flow());
}

TEST(RemuxFfmpeg, FailingFfmpegAnswers502WithItsStandardError) {
    test_fs::TempDir dir("velta-remux");
    const fs::path noisy = dir.path() / "noisy-ffmpeg";
    // 1,500 two-byte characters, then "!!": the last 1 KiB starts inside a
    // character, which the summary leaves out.
    std::ofstream(noisy)
        << "#!/bin/sh\nprintf 'start\\n' >&2\ni=0\nwhile [ $i -lt 1500 ]; do "
           "printf '\\321\\217' >&2; i=$((i+1)); done\nprintf '!!\\n' >&2\nexit 1\n";
    fs::permissions(noisy, fs::perms::owner_all);
    // The tail of standard error is 1,024 bytes. "!!" and the line break take 3, and the other
    // 1,021 hold 510 whole characters of two bytes and one half, which is dropped. The line break
    // is not part of the message either.
    std::string ya_tail;
    for (int i = 0; i < 510; ++i)
        ya_tail += "\xD1\x8F";

    auto flow = [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        const std::string label = "HLS remux failed before init segment: ";

        auto not_media = make_session(ex, "not_media.mp4", 4, {});
        start_remux_worker(not_media, 0);
        auto r = co_await wait_for(not_media, Artifact::init());
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().status, 502);
            const std::string expected_end = test_media::file("not_media.mp4").string() +
                                             ": Invalid data found when processing input";
            // Only the beginning and the end are compared, as what ffmpeg prints between them is
            // its own wording. rfind from position 0 matches nowhere but at the start.
            EXPECT_EQ(r.error().message.rfind(label, 0), 0u) << r.error().message;
            EXPECT_TRUE(r.error().message.ends_with(expected_end)) << r.error().message;
        }
        EXPECT_TRUE(not_media->failed_before_init());
        not_media->stop();

        // No process ever exists here, yet the failure reaches the waiting request in the same way
        // as that of an ffmpeg that ran, with the system's error text as the reason.
        auto missing = make_session(ex, "h264_aac.mkv", 4, {}, true, "/nonexistent/ffmpeg");
        start_remux_worker(missing, 0);
        expect_refused(co_await wait_for(missing, Artifact::init()), 502,
                       label + "start ffmpeg: No such file or directory");
        EXPECT_TRUE(missing->failed_before_init());

        auto loud = make_session(ex, "h264_aac.mkv", 4, {}, true, noisy.string());
        start_remux_worker(loud, 0);
        // This wait is for a segment and not for the init segment, so the message names the file
        // asked for instead of using `label`.
        expect_refused(co_await wait_for(loud, Artifact::segment(0)), 502,
                       "HLS remux failed to produce seg-00000.m4s: " + ya_tail + "!!");
        loud->stop();
    };
    run_flow(flow());
}

TEST(RemuxFfmpeg, StopOrDroppingTheSessionKillsTheChild) {
    auto flow = [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // Held back after two segments, so ffmpeg is alive until killed.
        auto stopped = make_session(ex, "long/h264_aac_60s.mp4", 60, {.segments_ahead = 2});
        auto worker = start_remux_worker(stopped, 0);
        EXPECT_TRUE(co_await wait_for(stopped, Artifact::segment(1)));
        // Proves that the child is alive before stop(), without which the later check that it is
        // gone would show nothing.
        EXPECT_FALSE(process_gone(worker->pid()));
        stopped->stop();
        EXPECT_TRUE(stopped->stopped());
        // A wait that begins after the stop is refused with a reason of its own, not left to run
        // into its deadline.
        expect_refused(co_await wait_for(stopped, Artifact::segment(5)), 503,
                       "HLS session stopped");
        co_await until_exited(stopped->progress_watch(), worker);
        EXPECT_TRUE(worker->snapshot().exited);
        EXPECT_TRUE(process_gone(worker->pid()));

        auto dropped = make_session(ex, "long/h264_aac_60s.mp4", 60, {.segments_ahead = 2});
        auto orphan = start_remux_worker(dropped, 0);
        EXPECT_TRUE(co_await wait_for(dropped, Artifact::segment(1)));
        // Fetched before the reset, as the session cannot be asked for it afterwards. Neither the
        // watch nor the worker may keep the session alive, or dropping it would end nothing.
        auto progress = dropped->progress_watch();
        // Gives up the test's reference without a call to stop(), so the end of the session alone
        // has to kill ffmpeg.
        dropped.reset();
        co_await until_exited(progress, orphan);
        EXPECT_TRUE(orphan->snapshot().exited);
        // The worker object outlives its session through `orphan`, so its pid can still be read,
        // and the process must have been reaped by then.
        EXPECT_TRUE(process_gone(orphan->pid()));
    };
    run_flow(flow());
}

}  // namespace
}  // namespace platform_media::remux_ffmpeg_test
