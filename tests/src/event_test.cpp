#include "event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "io_threads.hpp"

namespace velta::event_test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kHour = std::chrono::hours(1);
// Safety net for a broken wait, never reached when the code is right.
constexpr auto kDeadline = 10s;

using test_io::spin_until;
using test_io::Threads;

template <class T>
bool ready(std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

// A single-threaded context that runs out of work proves the waits returned
// without anything waking them.
TEST(Event, SetBeforeWaitReturnsAtOnce) {
    Event event;
    EXPECT_FALSE(event.is_set());
    event.set();
    event.set();  // idempotent
    EXPECT_TRUE(event.is_set());

    asio::io_context ctx;
    auto waited = asio::co_spawn(ctx, event.wait(), asio::use_future);
    auto limited = asio::co_spawn(ctx, event.wait_for(kHour), asio::use_future);
    auto zero = asio::co_spawn(ctx, event.wait_for(0ms), asio::use_future);
    ctx.run_for(kDeadline);
    ASSERT_TRUE(ready(waited));
    ASSERT_TRUE(ready(limited));
    ASSERT_TRUE(ready(zero));
    EXPECT_TRUE(limited.get());
    EXPECT_TRUE(zero.get());
    EXPECT_EQ(event.waiters(), 0u);
}

TEST(Event, SetFromPlainThreadWakesEveryWaiter) {
    Event event;
    Threads threads;
    std::vector<std::future<void>> waits;
    std::vector<std::future<bool>> limited;
    for (int i = 0; i < 100; ++i) {
        waits.push_back(threads.spawn(event.wait()));
        limited.push_back(threads.spawn(event.wait_for(kHour)));
    }
    ASSERT_TRUE(spin_until([&] { return event.waiters() == 200; }));
    EXPECT_FALSE(ready(waits.front()));

    std::thread([&] { event.set(); }).join();
    for (auto& w : waits)
        ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
    for (auto& w : limited) {
        ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    EXPECT_EQ(event.waiters(), 0u);
}

TEST(Event, WaitForTimesOutFalseAndLeavesNoWaiter) {
    const std::chrono::milliseconds limits[] = {5ms, 0ms, -5ms};
    for (const auto limit : limits) {
        SCOPED_TRACE(limit.count());
        Event event;
        asio::io_context ctx;
        auto result = asio::co_spawn(ctx, event.wait_for(limit), asio::use_future);
        ctx.run_for(kDeadline);
        ASSERT_TRUE(ready(result));
        EXPECT_FALSE(result.get());
        EXPECT_EQ(event.waiters(), 0u);
        EXPECT_FALSE(event.is_set());
    }
}

// A wait abandoned by its caller (raced against something else) must not stay
// listed, and the event still works afterwards.
TEST(Event, CancelledWaitLeavesNoWaiter) {
    using namespace asio::experimental::awaitable_operators;
    Event event;
    asio::io_context ctx;
    auto race = [&]() -> Task<void> {
        asio::steady_timer other(ctx, 1ms);
        co_await (event.wait() || other.async_wait(asio::use_awaitable));
        asio::steady_timer again(ctx, 1ms);
        co_await (event.wait_for(kHour) || again.async_wait(asio::use_awaitable));
    };
    auto result = asio::co_spawn(ctx, race(), asio::use_future);
    ctx.run_for(kDeadline);
    ASSERT_TRUE(ready(result));
    result.get();
    EXPECT_EQ(event.waiters(), 0u);
    EXPECT_FALSE(event.is_set());

    auto after = asio::co_spawn(ctx, event.wait_for(kHour), asio::use_future);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(event.waiters(), 1u);
    event.set();
    ctx.run_for(kDeadline);
    ASSERT_TRUE(ready(after));
    EXPECT_TRUE(after.get());
}

// A set racing the start of a wait must never be lost: a lost wake-up shows
// as a wait that does not return. Both sides are released together so the
// set often lands inside the wait's set-up.
TEST(Event, SetRacingWaitStartIsNotLost) {
    // Every event outlives the threads, so a lost wake-up fails the test
    // instead of leaving a wait on a destroyed event.
    std::vector<std::unique_ptr<Event>> events;
    Threads threads;
    for (int i = 0; i < 1000; ++i) {
        Event& event = *events.emplace_back(std::make_unique<Event>());
        std::atomic<bool> go{false};
        auto waiting = [&]() -> Task<void> {
            while (!go.load())
                std::this_thread::yield();
            co_await event.wait();
        };
        auto result = threads.spawn(waiting());
        std::thread setter([&] {
            while (!go.load())
                std::this_thread::yield();
            event.set();
        });
        go.store(true);
        setter.join();
        ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready) << "round " << i;
        EXPECT_EQ(event.waiters(), 0u);
    }
}

}  // namespace
}  // namespace velta::event_test
