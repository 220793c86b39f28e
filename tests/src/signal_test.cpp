/*
 * Checks the change signal that long polls wait on: a caller hands in the token it last saw, and
 * the wait ends when the token differs, when the signal is closing or when the time runs out.
 * Simple cases run on a single-threaded context, where a wait that hangs shows up as an unfinished
 * future. Cases with many waiters or a race use a pool of threads and bump from outside it. Most
 * waits are given an hour, so a result within the ten-second deadline cannot come from the
 * time-out. The tests also look at the waiter count afterwards, since an entry left behind would
 * pile up with each poll.
 */
#include "signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "io_threads.hpp"

namespace velta::signal_test {
namespace {

using namespace std::chrono_literals;

// Far longer than kDeadline, so a wait that returns in time was ended by something other than its
// own timer.
constexpr std::chrono::milliseconds kHour = std::chrono::hours(1);
// Safety net for a broken wait, never reached when the code is right.
constexpr auto kDeadline = 10s;

using test_io::Threads;

using test_io::spin_until;

// The first part stays fixed for the life of the signal and only the counter moves. Closing counts
// as a bump as well: the token goes from .0 to .1 and then .2, and the flag is set with the last
// step.
TEST(ChangeSignal, TokenIsEpochDotCounter) {
    ChangeSignal signal;
    const std::string first = signal.token();
    const std::regex shape("[0-9a-f]{8}\\.0");
    EXPECT_TRUE(std::regex_match(first, shape)) << first;
    const std::string epoch = first.substr(0, 8);

    signal.bump();
    EXPECT_EQ(signal.token(), epoch + ".1");
    EXPECT_FALSE(signal.closing());
    signal.bump_closing();
    EXPECT_EQ(signal.token(), epoch + ".2");
    EXPECT_TRUE(signal.closing());
}

// Each case must return without a bump although the time-out is an hour (or
// zero): a single-threaded context that runs out of work proves it.
TEST(ChangeSignal, ReturnsAtOnce) {
    enum class Seen { current, earlier, other_epoch, empty };
    struct Case {
        const char* name;
        Seen seen;
        bool close;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {"token moved on", Seen::earlier, false, kHour},
        {"other epoch", Seen::other_epoch, false, kHour},
        {"empty seen", Seen::empty, false, kHour},
        {"closing", Seen::current, true, kHour},
        {"zero timeout", Seen::current, false, 0ms},
        {"negative timeout", Seen::current, false, -5ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeSignal signal;
        const std::string earlier = signal.token();
        // Moves the counter from 0 to 1, so the token saved just before is out of date while its
        // first part still matches.
        signal.bump();
        if (c.close)
            signal.bump_closing();
        std::string seen;
        switch (c.seen) {
            case Seen::current:
                seen = signal.token();
                break;
            case Seen::earlier:
                seen = earlier;
                break;
            case Seen::other_epoch:
                // The counter equals the current one, so the difference lies in the first part
                // alone; "z" is no hex digit, so no real token can match it.
                seen = "zzzzzzzz.1";
                break;
            case Seen::empty:
                break;
        }

        asio::io_context ctx;
        auto result = asio::co_spawn(ctx, signal.wait(seen, c.timeout), asio::use_future);
        // Returns as soon as the context has no work left. A wait that really suspended would keep
        // it busy for the whole deadline and leave the future unready.
        ctx.run_for(kDeadline);
        ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(result.get(), signal.token());
        EXPECT_EQ(signal.waiters(), 0u);
    }
}

// The task starts only when awaited; by then the caller's text may be gone.
TEST(ChangeSignal, SeenIsCopiedAtCall) {
    ChangeSignal signal;
    asio::io_context ctx;
    std::string seen = signal.token();
    auto task = signal.wait(seen, kHour);
    // If the task still looked at the caller's string, it would see 64 x's, take them for an old
    // token and finish at once; the check after poll would then fail.
    seen.assign(64, 'x');
    auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
    // Runs what is ready without blocking, which is enough to take the coroutine to the point
    // where it suspends.
    ctx.poll();
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

    signal.bump();
    ctx.run_for(kDeadline);
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(result.get(), signal.token());
}

TEST(ChangeSignal, BumpFromPlainThreadWakesWaiter) {
    ChangeSignal signal;
    Threads threads;
    const std::string seen = signal.token();
    auto result = threads.spawn(signal.wait(seen, kHour));
    // Without this pause the bump could come before the wait registers. The wait would then return
    // because of a stale token, and the wake-up itself would go untested.
    ASSERT_TRUE(spin_until([&] { return signal.waiters() == 1; }));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

    // This thread belongs to no executor, so the bump must be able to wake a coroutine that lives
    // on another one.
    std::thread([&] { signal.bump(); }).join();
    ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(result.get(), seen.substr(0, 8) + ".1");
    EXPECT_EQ(signal.waiters(), 0u);
}

// Nobody bumps here, so a time-out hands back the token that was passed in; a caller tells it from
// a change by comparing the two.
TEST(ChangeSignal, TimeoutReturnsSameTokenAndLeavesNoWaiter) {
    ChangeSignal signal;
    Threads threads;
    const std::string seen = signal.token();
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 50; ++i)
        results.push_back(threads.spawn(signal.wait(seen, 5ms)));
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(r.get(), seen);
    }
    EXPECT_EQ(signal.waiters(), 0u);
}

// A long poll abandoned by its caller (raced against something else) must not
// stay on the waiter list.
TEST(ChangeSignal, CancelledWaitLeavesNoWaiter) {
    using namespace asio::experimental::awaitable_operators;
    ChangeSignal signal;
    asio::io_context ctx;
    // The closure is a named local because the coroutine reaches its captures through it; a
    // temporary would be gone before the coroutine resumes.
    auto race = [&]() -> Task<void> {
        asio::steady_timer other(ctx, 1ms);
        // The operator cancels the loser and finishes only when both sides have ended. The 1 ms
        // timer wins, so a ready result also means that the hour-long wait obeyed the
        // cancellation.
        co_await (signal.wait(signal.token(), kHour) || other.async_wait(asio::use_awaitable));
    };
    auto result = asio::co_spawn(ctx, race(), asio::use_future);
    ctx.run_for(kDeadline);
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(signal.waiters(), 0u);
}

TEST(ChangeSignal, OneBumpWakesThousandWaiters) {
    ChangeSignal signal;
    Threads threads;
    const std::string seen = signal.token();
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 1000; ++i)
        results.push_back(threads.spawn(signal.wait(seen, kHour)));
    // All thousand must be registered before the single bump, or the late ones would return
    // without being woken.
    ASSERT_TRUE(spin_until([&] { return signal.waiters() == 1000; }));

    std::thread([&] { signal.bump(); }).join();
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(kDeadline), std::future_status::ready);
        // One bump raises the counter once, however many are waiting, so each waiter reads .1.
        EXPECT_EQ(r.get(), seen.substr(0, 8) + ".1");
    }
    EXPECT_EQ(signal.waiters(), 0u);
}

TEST(ChangeSignal, BumpClosingWakesEveryoneAndLaterWaitsReturnAtOnce) {
    ChangeSignal signal;
    Threads threads;
    const std::string seen = signal.token();
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 100; ++i)
        results.push_back(threads.spawn(signal.wait(seen, kHour)));
    ASSERT_TRUE(spin_until([&] { return signal.waiters() == 100; }));

    signal.bump_closing();
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(r.get(), signal.token());
    }
    // The token passed here is the current one, so the closing flag alone can end this wait.
    auto late = threads.spawn(signal.wait(signal.token(), kHour));
    ASSERT_EQ(late.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(late.get(), signal.token());
}

// A bump racing the start of a wait must never be lost: with an hour's
// time-out a lost wake-up shows as a wait that does not return. Both sides are
// released together so the bump often lands inside the wait's set-up.
TEST(ChangeSignal, BumpRacingWaitStartIsNotLost) {
    ChangeSignal signal;
    Threads threads;
    for (int i = 0; i < 1000; ++i) {
        // Taken after the previous round's bump was joined, so it is current: round i starts at
        // counter i and ends at i + 1.
        const std::string seen = signal.token();
        std::atomic<bool> go{false};
        auto waiting = [&]() -> Task<std::string> {
            // Both sides spin until the flag is set, which puts the bump and the start of the wait
            // as close together as possible.
            while (!go.load())
                std::this_thread::yield();
            co_return co_await signal.wait(seen, kHour);
        };
        auto result = threads.spawn(waiting());
        std::thread bumper([&] {
            while (!go.load())
                std::this_thread::yield();
            signal.bump();
        });
        go.store(true);
        // Joined before the comparison, so the token no longer moves. The wait must return this
        // value whether the bump came before it registered or after.
        bumper.join();
        ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready) << "round " << i;
        EXPECT_EQ(result.get(), signal.token());
    }
    EXPECT_EQ(signal.waiters(), 0u);
}

}  // namespace
}  // namespace velta::signal_test
