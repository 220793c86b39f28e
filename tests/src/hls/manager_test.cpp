// The HLS manager's sessions over a real ffmpeg: one start shared by
// concurrent requests, the caps per file and in all, the hand-back of a
// client's old sessions, and the end of every session at shutdown.
#include "hls/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "io_threads.hpp"
#include "test_media.hpp"

namespace velta::hls::manager_test {
namespace {

using namespace std::chrono_literals;

// Runs a manager on real threads with short test clips. Each test calls start() itself, since the
// limits have to be set before the manager exists.
class HlsManagerTest : public ::testing::Test {
  protected:
    void start(HlsLimits limits = {}) {
        // Stands for an open stream: the count goes up when a guard is made and down when its last
        // copy is dropped. It captures the fixture, so no guard may outlive it.
        auto guard = [this]() -> std::shared_ptr<void> {
            ++open_;
            // A shared_ptr made from a null pointer and a deleter still owns something: the
            // deleter runs at the last release, which is what lowers the count.
            return std::shared_ptr<void>(nullptr, [this](void*) { --open_; });
        };
        manager_ = HomeHlsManager::start(threads_.executor(), blocking_.get_executor(), "ffmpeg",
                                         guard, limits);
    }
    // Waits for the shutdown while the executors are still alive. A test that has reset manager_
    // skips it.
    void TearDown() override {
        if (manager_)
            threads_.spawn(manager_->shutdown()).get();
    }

    // The 4-s test clip as library file `id`, asked for by client `sid`.
    static HlsSource clip(const std::string& id, std::optional<std::string> sid = std::nullopt) {
        HlsSource s;
        s.file.id = id;
        s.file.rel = "Films/" + id + ".mkv";
        // The size and time return in the session keys: id f1 for client tv gives
        // f1:186870.1:a0:tv. The path is the same for each id, so clips with different ids are
        // different files to the manager although their bytes are equal.
        s.file.size = 186'870;
        s.file.mtime = 1;
        s.path = test_media::file("h264_aac.mkv");
        s.probe.container = Container::mkv;
        VideoTrack video;
        video.codec = "h264";
        video.width = 160;
        video.height = 90;
        s.probe.video = video;
        AudioTrack audio;
        audio.codec = "aac";
        s.probe.audio = {audio};
        s.probe.duration_sec = 4.0;
        s.audio = AudioPick{0, true};
        s.sid = std::move(sid);
        return s;
    }

    // The 60-s test film (16 segments) as library file "f1".
    static HlsSource long_film() {
        // Starts from the clip and replaces what differs; the codecs and the audio pick stay,
        // since they fit this film too.
        HlsSource film = clip("f1");
        film.path = test_media::file("long/h264_aac_60s.mp4");
        film.file.size = 7'000'000;
        film.probe.duration_sec = 60.0;
        return film;
    }

    // Waits for the session, so calls in a row start strictly one after another. A failure is
    // recorded and gives null, without ending the test.
    SessionPtr session(const HlsSource& source) {
        auto s = threads_.spawn(manager_->session_for(source, 0)).get();
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        return s ? *s : nullptr;
    }
    // Sorted, so that tests can compare whole lists whatever order the manager returns.
    std::vector<std::string> keys() {
        auto k = threads_.spawn(manager_->session_keys()).get();
        std::sort(k.begin(), k.end());
        return k;
    }

    // The manager uses both executors and its guards use the counter, so it is declared last and
    // destroyed first.
    test_io::Threads threads_;
    boost::asio::thread_pool blocking_{2};
    std::atomic<int> open_{0};
    std::shared_ptr<HomeHlsManager> manager_;
};

TEST_F(HlsManagerTest, ConcurrentRequestsShareOneStartAndEachSidHasItsOwn) {
    start();
    // Both requests are under way before either result is awaited; waiting for the first one here
    // would only test the reuse of a finished session.
    auto a = threads_.spawn(manager_->session_for(clip("f1", "tv"), 0));
    auto b = threads_.spawn(manager_->session_for(clip("f1", "tv"), 0));
    auto first = a.get();
    auto second = b.get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    const SessionPtr phone = session(clip("f1", "phone"));
    EXPECT_NE(phone.get(), first->get());
    EXPECT_EQ(keys(), (std::vector<std::string>{"f1:186870.1:a0:phone", "f1:186870.1:a0:tv"}));
    EXPECT_EQ(open_.load(), 2) << "each session is an open stream";

    // The session makes the init segment and both segments of the plan.
    auto init = threads_.spawn(manager_->init_segment(*first)).get();
    ASSERT_TRUE(init) << init.error().message;
    // An MP4 box starts with a four-byte size, so its type is at offset 4: ftyp opens the init
    // segment, moof a media segment.
    EXPECT_EQ((*init)->substr(4, 4), "ftyp");
    // Segment 1 is asked for before 0, so a step backwards has to work as well.
    for (std::uint64_t n : {1u, 0u}) {
        auto seg = threads_.spawn(manager_->media_segment(*first, n)).get();
        ASSERT_TRUE(seg) << seg.error().message;
        EXPECT_EQ((*seg)->substr(4, 4), "moof");
    }
    // The 4-s clip has segments 0 and 1, so 2 is the first number past the end.
    auto out = threads_.spawn(manager_->media_segment(*first, 2)).get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().status, 404);
    EXPECT_EQ(out.error().message, "Segment out of range");
}

TEST_F(HlsManagerTest, CapsPerFileAndInAllEndTheMostIdle) {
    start();
    // Three other sessions of one file may stay: the fifth ends the first.
    for (const char* sid : {"s1", "s2", "s3", "s4", "s5"})
        session(clip("f1", sid));
    // The sessions were started in turn, so s1 has been idle longest and goes first. With s2 to s5
    // left, four more files fill the total of eight, and f6 then pushes out s2, the oldest still
    // there.
    EXPECT_EQ(keys(), (std::vector<std::string>{"f1:186870.1:a0:s2", "f1:186870.1:a0:s3",
                                                "f1:186870.1:a0:s4", "f1:186870.1:a0:s5"}));
    // Eight in all: the ninth ends the most idle.
    for (const char* id : {"f2", "f3", "f4", "f5"})
        session(clip(id));
    EXPECT_EQ(keys().size(), 8u);
    session(clip("f6"));
    const auto left = keys();
    EXPECT_EQ(left.size(), 8u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "f1:186870.1:a0:s2"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "f6:186870.1:a0"), 1);
}

TEST_F(HlsManagerTest, NineClientsAtOnceLeaveEightSessions) {
    start();
    std::vector<std::future<HlsResult<SessionPtr>>> starts;
    for (int i = 1; i <= 9; ++i)
        starts.push_back(threads_.spawn(manager_->session_for(clip("f" + std::to_string(i)), 0)));
    // All nine callers get a session, even though one must end to keep the total at eight. Which
    // one depends on timing, so only the number is checked.
    for (auto& s : starts) {
        auto got = s.get();
        EXPECT_TRUE(got) << (got ? "" : got.error().message);
    }
    EXPECT_EQ(keys().size(), 8u);
}

TEST_F(HlsManagerTest, AWorkerThatDiesIsReplacedForTheNextSegment) {
    start();
    const SessionPtr s = session(long_film());
    ASSERT_EQ(s->plan()->spans.size(), 16u);
    ASSERT_TRUE(threads_.spawn(manager_->media_segment(s, 0)).get());
    // ffmpeg dies while the worker waits for demand, far ahead of segment 14.
    const auto dead = s->worker();
    dead->kill();
    ASSERT_TRUE(test_io::spin_until([&] { return dead->snapshot().exited; }));
    // Read after the death and before the next request, so the difference of one below counts
    // exactly the restart that segment 14 causes.
    const auto generation = s->generation();
    auto seg = threads_.spawn(manager_->media_segment(s, 14)).get();
    ASSERT_TRUE(seg) << seg.error().message;
    EXPECT_EQ((*seg)->substr(4, 4), "moof");
    EXPECT_EQ(s->generation(), generation + 1);
    EXPECT_NE(s->worker(), dead);
}

TEST_F(HlsManagerTest, ASegmentCloseAheadOfTheWorkerIsWaitedFor) {
    start();
    const SessionPtr s = session(long_film());
    ASSERT_TRUE(threads_.spawn(manager_->media_segment(s, 0)).get());
    // The worker runs ahead of the player up to its limit, then waits.
    ASSERT_TRUE(test_io::spin_until([&] { return s->worker()->position() >= 3; }));
    const auto worker = s->worker();
    const auto generation = s->generation();
    // Counted from the position just read: a worker at 3 is asked for 5. The worker and generation
    // are noted first, so a restart caused by this request would show.
    const auto near = static_cast<std::uint64_t>(worker->position() + 2);
    ASSERT_TRUE(threads_.spawn(manager_->media_segment(s, near)).get());
    EXPECT_EQ(s->generation(), generation) << "no restart for segment " << near;
    EXPECT_EQ(s->worker(), worker);
}

TEST_F(HlsManagerTest, TheBackgroundIndexReplacesAUniformPlan) {
    HlsLimits limits;
    limits.inspection_limit = 0ms;  // no time to read the index for a playlist
    limits.index_delay = 10ms;
    start(limits);
    const HlsSource source = clip("f1");
    auto first = threads_.spawn(manager_->plan_of(source)).get();
    ASSERT_TRUE(first);
    EXPECT_FALSE((*first)->keyframe_aligned);
    manager_->schedule_background_index(source);
    EXPECT_TRUE(
        test_io::spin_until([&] { return manager_->plans().has_indexed(file_key(source.file)); }));
    // The inspection limit is still zero, so this request has no time to read the index itself;
    // the aligned plan must be the one stored in the background.
    auto later = threads_.spawn(manager_->plan_of(source)).get();
    ASSERT_TRUE(later);
    EXPECT_TRUE((*later)->keyframe_aligned);
    EXPECT_EQ((*later)->spans.size(), 2u);
}

TEST_F(HlsManagerTest, TheReaperEndsIdleSessionsAndTheirFfmpeg) {
    HlsLimits limits;
    limits.idle_limit = 100ms;
    limits.reaper_interval = 20ms;
    start(limits);
    const SessionPtr s = session(clip("f1"));
    // Noted while the session is fresh, because it is needed after the worker has ended.
    const int pid = s->worker()->pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test_io::spin_until([&] { return s->stopped(); }));
    EXPECT_TRUE(keys().empty());
    // An exited process keeps its /proc entry until its parent has waited for it, so this also
    // shows that no zombie is left.
    EXPECT_TRUE(test_io::spin_until(
        [&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(HlsManagerTest, AClientThatMovesOnHandsBackItsIdleSessions) {
    HlsLimits limits;
    // With no idle time required, a session can be handed back as soon as its client starts
    // another.
    limits.hand_back_idle = 0ms;
    start(limits);
    const SessionPtr old = session(clip("f1", "tv"));
    session(clip("f2", "other"));
    session(clip("f2", "tv"));
    // Only the session that tv had on f1 is gone. The other client's session on f2 stays, since
    // handing back goes by sid.
    EXPECT_EQ(keys(), (std::vector<std::string>{"f2:186870.1:a0:other", "f2:186870.1:a0:tv"}));
    EXPECT_TRUE(test_io::spin_until([&] { return old->stopped(); }));
}

TEST_F(HlsManagerTest, ShutdownEndsEverySessionAndItsStream) {
    start();
    std::vector<int> pids;
    {
        // These handles live in an inner scope, so the test itself holds no session when it waits
        // for the stream count to reach zero.
        const SessionPtr a = session(clip("f1"));
        const SessionPtr b = session(clip("f2"));
        for (const auto& s : {a, b})
            pids.push_back(s->worker()->pid());
        threads_.spawn(manager_->shutdown()).get();
        EXPECT_TRUE(a->stopped() && b->stopped());
    }
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(test_io::spin_until([&] { return open_.load() == 0; }));
    // A manager that has shut down refuses new sessions with 503 instead of starting one that
    // nothing would end.
    auto late = threads_.spawn(manager_->session_for(clip("f3"), 0)).get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().status, 503);
    manager_.reset();
}

}  // namespace
}  // namespace velta::hls::manager_test
