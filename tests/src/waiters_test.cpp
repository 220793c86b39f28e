#include "waiters.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace velta::waiters_test {
namespace {

using namespace std::chrono_literals;

// Safety net for a broken wait, never reached when the code is right.
constexpr auto kDeadline = 10s;

// One thread drives the context by hand: after poll() a wait still pending is
// really asleep.
struct Driven {
    asio::io_context ctx;
    void poll() {
        ctx.restart();  // a context that ran out of work stays stopped
        ctx.poll();
    }
};

bool ready(std::future<bool>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

TEST(Waiters, WakeOneTakesWaitersInListingOrderAndWakeAllTakesTheRest) {
    Waiters list;
    Driven d;
    std::vector<std::future<bool>> waits;
    for (int i = 0; i < 4; ++i) {
        waits.push_back(asio::co_spawn(d.ctx, list.wait(), asio::use_future));
        d.poll();  // listed one after another
    }
    ASSERT_EQ(list.size(), 4u);

    int empty_calls = 0;
    auto count_empty = [&] { ++empty_calls; };
    EXPECT_TRUE(list.wake_one(count_empty));
    d.poll();
    EXPECT_TRUE(ready(waits[0]));
    EXPECT_FALSE(ready(waits[1]));
    EXPECT_TRUE(list.wake_one());
    d.poll();
    EXPECT_TRUE(ready(waits[1]));
    EXPECT_FALSE(ready(waits[2]));

    EXPECT_EQ(list.wake_all(count_empty), 2u);
    d.poll();
    for (auto& w : waits) {
        ASSERT_TRUE(ready(w));
        EXPECT_TRUE(w.get());  // woken, not timed out
    }
    EXPECT_EQ(empty_calls, 0);

    // Nobody waits: the callbacks run instead, and nothing is kept.
    EXPECT_FALSE(list.wake_one(count_empty));
    EXPECT_EQ(list.wake_all(count_empty), 0u);
    EXPECT_EQ(empty_calls, 2);
    auto later = asio::co_spawn(d.ctx, list.wait({}, 1h), asio::use_future);
    d.poll();
    EXPECT_FALSE(ready(later));
    EXPECT_EQ(list.wake_all(), 1u);
    d.poll();
    ASSERT_TRUE(ready(later));
}

TEST(Waiters, ReadyEndsTheWaitBeforeItIsListed) {
    Waiters list;
    Driven d;
    bool flag = true;
    int asked = 0;
    std::function<bool()> check = [&] {
        ++asked;
        return flag;
    };
    auto at_once = asio::co_spawn(d.ctx, list.wait(check, 1h), asio::use_future);
    d.poll();
    ASSERT_TRUE(ready(at_once));
    EXPECT_TRUE(at_once.get());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(list.size(), 0u);

    flag = false;
    auto sleeping = asio::co_spawn(d.ctx, list.wait(check, 1h), asio::use_future);
    d.poll();
    EXPECT_FALSE(ready(sleeping));
    EXPECT_EQ(list.size(), 1u);
    list.wake_all();
    d.poll();
    ASSERT_TRUE(ready(sleeping));
    EXPECT_TRUE(sleeping.get());
    EXPECT_EQ(asked, 2);
}

TEST(Waiters, LimitEndsTheWaitUnwokenAndUnlisted) {
    Waiters list;
    asio::io_context ctx;
    auto limited = asio::co_spawn(ctx, list.wait({}, 5ms), asio::use_future);
    auto none = asio::co_spawn(ctx, list.wait({}, 0ms), asio::use_future);
    ctx.run_for(kDeadline);
    ASSERT_TRUE(ready(limited));
    ASSERT_TRUE(ready(none));
    EXPECT_FALSE(limited.get());
    EXPECT_FALSE(none.get());
    EXPECT_EQ(list.size(), 0u);
}

// A wait whose task is destroyed while it sleeps (its context goes away) must
// leave the list, or a later wake would touch a dead timer.
TEST(Waiters, DestroyedTaskLeavesTheList) {
    Waiters list;
    {
        asio::io_context ctx;
        asio::co_spawn(ctx, list.wait(), [](std::exception_ptr, bool) {});
        asio::co_spawn(ctx, list.wait({}, 1h), [](std::exception_ptr, bool) {});
        ctx.poll();
        ASSERT_EQ(list.size(), 2u);
    }
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.wake_all(), 0u);
}

}  // namespace
}  // namespace velta::waiters_test
