/*
 * Exercises the wake-up primitives (a change counter, an async mutex and a latch) and then the
 * background loop that stops idle sessions and, on shutdown, the remaining ones. A test body is a
 * coroutine lambda handed to run_flow; state shared with detached coroutines sits in shared_ptr,
 * so it lives as long as its last user. The reaper tests fill the session map before the loop
 * starts and lock its mutex to look at it afterwards. They end in a fixed order: set the shutdown
 * latch, await the loop's own latch, then join the blocking pool.
 */
#include "platform_media/remux_reaper.hpp"
#include "platform_media/artifact_wait.hpp"
#include "platform_media/async_mutex.hpp"
#include "platform_media/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remux_test_support.hpp"
#include "test_media.hpp"

namespace platform_media::remux_reaper_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remux_test::process_gone;
using remux_test::run_flow;

TEST(Watch, WaitEndsOnAChangeOrAtItsDeadline) {
    auto flow = []() -> Task<void> {
        Watch watch;
        // Already changed from what the waiter saw: at once.
        watch.bump();
        // With no deadline to fall back on, this returns because the counter (1) already differs
        // from the value passed in (0).
        EXPECT_EQ(co_await watch.wait_change(0, Watch::Clock::time_point::max()), 1u);
        // Unchanged: at the deadline, with the value unchanged.
        const auto t0 = Watch::Clock::now();
        EXPECT_EQ(co_await watch.wait_change(1, t0 + 50ms), 1u);
        EXPECT_GE(Watch::Clock::now() - t0, 50ms);
        EXPECT_EQ(watch.waiters(), 0u);
    };
    run_flow(flow());
}

constexpr int kWaiters = 200;

TEST(Watch, OneBumpFromAnotherThreadWakesEveryWaiter) {
    auto flow = []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto watch = std::make_shared<Watch>();
        auto woken = std::make_shared<std::atomic<int>>(0);
        auto all_woken = std::make_shared<Latch>();
        // The pointers come in as parameters, not captures: a coroutine copies its parameters into
        // its own frame, while captures stay in the lambda object, which a detached coroutine can
        // outlive.
        auto waiter = [](std::shared_ptr<Watch> w, std::shared_ptr<std::atomic<int>> n,
                         std::shared_ptr<Latch> all) -> Task<void> {
            // A timed-out wait returns 0 and is not counted. The atomic increment gives each woken
            // waiter a different number, so exactly one sees 200 and sets the latch.
            if (co_await w->wait_change(0, Watch::Clock::now() + 60s) == 1 && ++*n == kWaiters)
                all->set();
        };
        for (int i = 0; i < kWaiters; ++i)
            asio::co_spawn(ex, waiter(watch, woken, all_woken), asio::detached);
        // The bump must come after all 200 have registered; a later waiter would find the counter
        // already changed and return without ever being woken.
        while (watch->waiters() < kWaiters) {
            asio::steady_timer tick(ex, 1ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        std::thread([watch] { watch->bump(); }).join();
        EXPECT_TRUE(co_await all_woken->wait(Watch::Clock::now() + 10s));
        EXPECT_EQ(woken->load(), kWaiters);
        EXPECT_EQ(watch->waiters(), 0u);
    };
    run_flow(flow(), 4);
}

TEST(AsyncMutex, ASecondLockWaitsForTheFirstToBeReleased) {
    auto flow = []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto mutex = std::make_shared<AsyncMutex>();
        auto order = std::make_shared<std::vector<int>>();
        auto held = std::make_shared<Latch>();
        auto second = [](std::shared_ptr<AsyncMutex> m, std::shared_ptr<std::vector<int>> o,
                         std::shared_ptr<Latch> done) -> Task<void> {
            auto lock = co_await m->lock();
            o->push_back(2);
            done->set();
        };
        {
            auto lock = co_await mutex->lock();
            EXPECT_FALSE(mutex->try_lock());
            asio::co_spawn(ex, second(mutex, order, held), asio::detached);
            // Gives the second coroutine 50 ms to run into the held lock; the latch staying unset
            // shows that it has not got past it.
            EXPECT_FALSE(co_await held->wait(Watch::Clock::now() + 50ms));
            order->push_back(1);
        }
        EXPECT_TRUE(co_await held->wait(Watch::Clock::now() + 5s));
        EXPECT_EQ(*order, (std::vector<int>{1, 2}));
        EXPECT_TRUE(mutex->try_lock());
    };
    run_flow(flow());
}

std::shared_ptr<RemuxSession> idle_session(asio::any_io_executor ex, const std::string& key) {
    return std::make_shared<RemuxSession>(
        key, "ffmpeg", WorkerRequest{.input_path = "/m/a.mkv"},
        std::make_shared<const SegmentPlan>(uniform_plan_within_cap(10)), SessionLimits{}, ex);
}

// Returns true if the session has stopped, even when that is noticed after the deadline, because
// stopped() is tested before the clock.
Task<bool> until_stopped(std::shared_ptr<RemuxSession> s, Watch::Clock::time_point until) {
    for (;;) {
        // Read before the test below: a change that slips in between makes wait_change return at
        // once instead of being missed.
        const auto seen = s->progress().value();
        if (s->stopped())
            co_return true;
        if (Watch::Clock::now() >= until)
            co_return false;
        co_await s->progress().wait_change(seen, until);
    }
}

TEST(Reaper, StopsSessionsOnceIdleForTheLimit) {
    asio::thread_pool blocking(1);
    auto flow = [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto map = std::make_shared<SessionMap>();
        auto idle = idle_session(ex, "a");
        auto busy = idle_session(ex, "b");
        map->sessions = {{"a", idle}, {"b", busy}};
        auto shutdown = std::make_shared<Latch>();
        // The idle limit is 500 ms and the interval 10 ms; the returned latch reports that the
        // loop has ended.
        auto ended = spawn_reaper_loop(ex, map, 500ms, 10ms, shutdown, blocking.get_executor());

        // "b" is touched far more often than the limit until "a" has gone.
        while (!idle->stopped()) {
            busy->touch();
            // A pause of about 20 ms, far below the 500 ms limit, cut short if "a" stops. The
            // result is dropped because the loop condition asks again.
            co_await until_stopped(idle, Watch::Clock::now() + 20ms);
        }
        EXPECT_GE(idle->idle_elapsed(), 500ms);
        EXPECT_FALSE(busy->stopped());
        {
            // The loop still runs and may change the map, hence the lock; the scope releases it
            // before the wait for "b".
            auto lock = co_await map->mutex.lock();
            EXPECT_EQ(map->sessions.size(), 1u);
            EXPECT_TRUE(map->sessions.contains("b"));
        }
        EXPECT_TRUE(co_await until_stopped(busy, Watch::Clock::now() + 10s));
        shutdown->set();
        EXPECT_TRUE(co_await ended->wait(Watch::Clock::now() + 10s));
    };
    run_flow(flow());
    blocking.join();
}

TEST(Reaper, ShutdownStopsEverySessionAndItsChild) {
    asio::thread_pool blocking(1);
    auto flow = [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto map = std::make_shared<SessionMap>();
        auto plain = idle_session(ex, "a");
        auto running = std::make_shared<RemuxSession>(
            "b", "ffmpeg",
            WorkerRequest{.input_path = test_media::file("long/h264_aac_60s.mp4").string(),
                          .headered = true},
            std::make_shared<const SegmentPlan>(uniform_plan_within_cap(60)),
            SessionLimits{.segments_ahead = 2}, ex);
        auto worker = start_remux_worker(running, 0);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // A finished segment 1 proves that the child has started and delivers output; otherwise
        // shutdown might come before there is a process to stop.
        EXPECT_TRUE(co_await wait_for_artifact(running, Artifact::segment(1), std::nullopt,
                                               deadline, "seg 1"));
        map->sessions = {{"a", plain}, {"b", running}};

        // An hour-long interval: only the shutdown signal can end the wait.
        auto shutdown = std::make_shared<Latch>();
        auto ended = spawn_reaper_loop(ex, map, 1h, 1h, shutdown, blocking.get_executor());
        // This may come before the loop has begun to wait, so the latch has to stay set for a
        // later waiter.
        shutdown->set();
        EXPECT_TRUE(co_await ended->wait(Watch::Clock::now() + 10s));
        EXPECT_TRUE(plain->stopped());
        EXPECT_TRUE(running->stopped());
        {
            auto lock = co_await map->mutex.lock();
            EXPECT_TRUE(map->sessions.empty());
        }
        // A stopped session does not yet mean that the worker has noted its child's exit, so this
        // waits for it, within the deadline taken before segment 1.
        for (;;) {
            const auto seen = running->progress().value();
            if (worker->snapshot().exited || std::chrono::steady_clock::now() >= deadline)
                break;
            co_await running->progress().wait_change(seen, deadline);
        }
        EXPECT_TRUE(worker->snapshot().exited);
        EXPECT_TRUE(process_gone(worker->pid()));
    };
    run_flow(flow());
    blocking.join();
}

}  // namespace
}  // namespace platform_media::remux_reaper_test
