#include "rounds.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "io_threads.hpp"

namespace velta::rounds_test {
namespace {

using namespace std::chrono_literals;

// Safety net for a broken round, never reached when the code is right.
constexpr auto kDeadline = 10s;

using test_io::Threads;

// What the round did, as seen from the test thread.
struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0;
    int idles = 0;
    int items = 0;
    bool interrupted_at_start = false;
    bool interrupted_seen = false;

    template <class F>
    void update(F f) {
        {
            const std::lock_guard lock(mutex);
            f(*this);
        }
        changed.notify_all();
    }
    template <class Pred>
    bool wait_until(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return pred(*this); });
    }
};

// Counts passes and idles; the first pass optionally blocks on `gate` and then
// notes whether it was interrupted.
struct Counting {
    Record& record;
    Notify* gate = nullptr;

    RoundPass pass() {
        return [this](const RoundHandle& round) -> Task<void> {
            int n = 0;
            const bool at_start = round.interrupted();
            record.update([&](Record& r) {
                n = ++r.passes;
                r.interrupted_at_start = r.interrupted_at_start || at_start;
            });
            if (n == 1 && gate != nullptr) {
                co_await gate->wait();
                const bool seen = round.interrupted();
                record.update([&](Record& r) { r.interrupted_seen = seen; });
            }
        };
    }
    RoundIdle idle() {
        return [this] { record.update([](Record& r) { ++r.idles; }); };
    }
};

TEST(Rounds, FirstPassUnkickedThenIdleThenKickWakes) {
    Record record;
    Counting counting{record};
    Threads threads;
    const RoundHandle round = start_rounds(threads.executor(), counting.pass(), counting.idle());

    ASSERT_TRUE(record.wait_until([](Record& r) { return r.passes == 1 && r.idles == 1; }));
    std::thread([&] { round.kick(); }).join();
    ASSERT_TRUE(record.wait_until([](Record& r) { return r.passes == 2 && r.idles == 2; }));

    // Stop while sleeping ends the round at once, with no further pass or idle.
    auto stopped = threads.spawn(round.stop());
    ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
    const std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.passes, 2);
    EXPECT_EQ(record.idles, 2);
    EXPECT_FALSE(record.interrupted_at_start);
}

TEST(Rounds, TenKicksDuringPassMakeExactlyOneMorePass) {
    Record record;
    Notify gate;
    Counting counting{record, &gate};
    Threads threads;
    const RoundHandle round = start_rounds(threads.executor(), counting.pass(), counting.idle());

    ASSERT_TRUE(record.wait_until([](Record& r) { return r.passes == 1; }));
    for (int i = 0; i < 10; ++i)
        round.kick();
    gate.notify_one();
    ASSERT_TRUE(record.wait_until([](Record& r) { return r.idles == 1; }));

    auto stopped = threads.spawn(round.stop());
    ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
    const std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.passes, 2);
    EXPECT_EQ(record.idles, 1);
    EXPECT_TRUE(record.interrupted_seen);
    EXPECT_FALSE(record.interrupted_at_start);
}

TEST(Rounds, StopDuringPassEndsAfterCurrentItem) {
    Record record;
    Notify gate;
    // The stops run on a context of their own, driven here: after poll() a
    // stop still pending is really waiting for the round. It outlives the
    // round's threads, which may still be dropping a stop's timer after the
    // stop has returned.
    asio::io_context stop_ctx;
    Threads threads;
    auto pass = [&](const RoundHandle& round) -> Task<void> {
        for (int item = 0; item < 5; ++item) {
            if (round.interrupted()) {
                record.update([](Record& r) { r.interrupted_seen = true; });
                co_return;
            }
            record.update([](Record& r) { ++r.items; });
            if (item == 0)
                co_await gate.wait();
        }
    };
    auto idle = [&] { record.update([](Record& r) { ++r.idles; }); };
    const RoundHandle round = start_rounds(threads.executor(), pass, idle);

    ASSERT_TRUE(record.wait_until([](Record& r) { return r.items == 1; }));
    auto first = asio::co_spawn(stop_ctx, round.stop(), asio::use_future);
    stop_ctx.poll();
    ASSERT_TRUE(round.stopping());
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    auto second = asio::co_spawn(stop_ctx, round.stop(), asio::use_future);
    stop_ctx.poll();
    EXPECT_EQ(second.wait_for(0s), std::future_status::ready);

    gate.notify_one();
    stop_ctx.run_for(kDeadline);
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    const std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.items, 1);
    EXPECT_TRUE(record.interrupted_seen);
    EXPECT_EQ(record.idles, 0);
}

// The stop runs on its own context before the round task has started; the
// round must still make no pass, end, and wake the stop across contexts.
TEST(Rounds, StopBeforeTheRoundFirstRuns) {
    Record record;
    Counting counting{record};
    asio::io_context round_ctx;
    asio::io_context stop_ctx;
    const RoundHandle round =
        start_rounds(round_ctx.get_executor(), counting.pass(), counting.idle());
    auto stopped = asio::co_spawn(stop_ctx, round.stop(), asio::use_future);
    stop_ctx.poll();
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);

    round_ctx.run_for(kDeadline);
    stop_ctx.run_for(kDeadline);
    ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(record.passes, 0);
    EXPECT_EQ(record.idles, 0);
}

// The wake primitive, driven by hand on one thread: poll runs everything
// ready, so a wait still pending afterwards is really asleep.
TEST(Notify, PermitsAndWakeUps) {
    Notify notify;
    asio::io_context ctx;
    auto wait = [&] { return asio::co_spawn(ctx, notify.wait(), asio::use_future); };
    auto poll = [&] {
        ctx.restart();  // a context that ran out of work stays stopped
        ctx.poll();
    };
    auto ready = [](std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; };

    notify.notify_one();  // kept: nobody waits
    notify.notify_one();  // permits do not add up
    auto a = wait();
    auto b = wait();
    poll();
    EXPECT_TRUE(ready(a));
    EXPECT_FALSE(ready(b));

    auto c = wait();
    poll();
    notify.notify_one();  // wakes the longest waiter only
    poll();
    EXPECT_TRUE(ready(b));
    EXPECT_FALSE(ready(c));

    auto d = wait();
    poll();
    notify.notify_all();
    poll();
    EXPECT_TRUE(ready(c));
    EXPECT_TRUE(ready(d));

    notify.notify_all();  // kept as well
    notify.forget();
    auto e = wait();
    poll();
    EXPECT_FALSE(ready(e));
    std::thread([&] { notify.notify_all(); }).join();
    poll();
    EXPECT_TRUE(ready(e));
}

}  // namespace
}  // namespace velta::rounds_test
