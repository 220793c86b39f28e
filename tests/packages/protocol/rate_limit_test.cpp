#include "source_protocol/rate_limit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace source_protocol::rate_limit_test {
namespace {

TEST(FixedWindows, WindowEdges) {
    constexpr std::int64_t t = 1'700'000'000'000;
    FixedWindows windows(600'000);
    EXPECT_TRUE(windows.has("net", 1, t));
    EXPECT_EQ(windows.bump("net", t), 1u);
    EXPECT_FALSE(windows.has("net", 1, t));
    EXPECT_EQ(windows.bump("net", t + 599'999), 2u);
    EXPECT_FALSE(windows.has("net", 2, t + 599'999));
    EXPECT_TRUE(windows.has("net", 3, t + 599'999));
    // The window ends at t + 600000: allowed again, and counting starts over.
    EXPECT_TRUE(windows.has("net", 2, t + 600'000));
    EXPECT_EQ(windows.bump("net", t + 600'000), 1u);
    EXPECT_EQ(windows.bump("net", t + 600'001), 2u);
    // Keys count apart.
    EXPECT_EQ(windows.bump("other", t + 600'001), 1u);
}

TEST(FixedWindows, HasChangesNothing) {
    FixedWindows windows(1000);
    EXPECT_TRUE(windows.has("a", 0, 0) && windows.has("a", 1, 0));
    EXPECT_EQ(windows.size(), 0u);
    windows.bump("a", 0);
    EXPECT_FALSE(windows.has("a", 0, 10));
    EXPECT_FALSE(windows.has("a", 1, 10));
    EXPECT_EQ(windows.bump("a", 10), 2u);
}

TEST(FixedWindows, OutOfRangeSettingsAreReplaced) {
    // A window below 1 ms is one hour.
    for (const std::int64_t window : {0, -5}) {
        FixedWindows windows(window);
        windows.bump("k", 0);
        EXPECT_EQ(windows.bump("k", 3'599'999), 2u) << window;
        EXPECT_EQ(windows.bump("k", 3'600'000), 1u) << window;
    }
    // A capacity below 2 holds one key.
    for (const std::size_t max : {0u, 1u}) {
        auto windows = FixedWindows::with_max(1000, max);
        windows.bump("a", 0);
        windows.bump("b", 0);
        EXPECT_EQ(windows.size(), 1u) << max;
        EXPECT_TRUE(windows.has("a", 1, 0)) << max;
        EXPECT_FALSE(windows.has("b", 1, 0)) << max;
    }
}

TEST(FixedWindows, FullMapDropsTheOldestLiveKeys) {
    FixedWindows windows(600'000);
    for (int i = 0; i < 50'000; ++i) {
        windows.bump("k" + std::to_string(i), 1000);
        ASSERT_LE(windows.size(), FixedWindows::kDefaultMax);
        ASSERT_LE(windows.queue_size(), FixedWindows::kDefaultMax);
    }
    EXPECT_EQ(windows.size(), 20'000u);
    EXPECT_TRUE(windows.has("k0", 1, 1000));
    EXPECT_TRUE(windows.has("k29999", 1, 1000));
    EXPECT_FALSE(windows.has("k30000", 1, 1000));
    EXPECT_FALSE(windows.has("k49999", 1, 1000));
}

TEST(FixedWindows, QueueIsCompactedWhenKeysEnd) {
    // One new key per millisecond with a one-second window: ended windows are
    // swept from the map, leaving their keys behind in the queue until it
    // outgrows twice the capacity.
    auto windows = FixedWindows::with_max(1000, 2000);
    bool compacted = false;
    std::size_t previous = 0;
    for (std::int64_t i = 0; i < 50'000; ++i) {
        windows.bump("k" + std::to_string(i), i);
        ASSERT_LE(windows.size(), 2000u);
        ASSERT_LE(windows.queue_size(), 2 * 2000u + 1);
        compacted = compacted || windows.queue_size() < previous;
        previous = windows.queue_size();
    }
    EXPECT_TRUE(compacted);
}

TEST(FixedWindows, SweepRules) {
    auto windows = FixedWindows::with_max(100, 20'000);
    for (int i = 0; i < 999; ++i)
        windows.bump("old" + std::to_string(i), 0);
    // Fewer than 1000 keys: ended windows stay until a sweep.
    windows.bump("a", 20'000);
    EXPECT_EQ(windows.size(), 1000u);
    // 1000 keys and more than 9999 ms since the last sweep (at 0): swept.
    windows.bump("b", 20'001);
    EXPECT_EQ(windows.size(), 2u);  // "a" ends at 20100, "b" at 20101

    for (int i = 0; i < 998; ++i)
        windows.bump("mid" + std::to_string(i), 20'001);
    EXPECT_EQ(windows.size(), 1000u);
    // Exactly 9999 ms after the last sweep: none yet.
    windows.bump("c", 30'000);
    EXPECT_EQ(windows.size(), 1001u);
    windows.bump("d", 30'001);
    EXPECT_EQ(windows.size(), 2u);
}

TEST(FixedWindows, FullMapSweepsBeforeDroppingLiveKeys) {
    auto windows = FixedWindows::with_max(100, 3);
    windows.bump("a", 0);
    windows.bump("b", 0);
    windows.bump("c", 50);
    // Full: the sweep at 120 drops the ended "a" and "b", so the live "c" stays.
    windows.bump("d", 120);
    EXPECT_EQ(windows.size(), 2u);
    EXPECT_FALSE(windows.has("c", 1, 120));
    // Full of live keys: the oldest goes.
    windows.bump("e", 121);
    windows.bump("f", 122);
    EXPECT_EQ(windows.size(), 3u);
    EXPECT_TRUE(windows.has("c", 1, 122));
    EXPECT_FALSE(windows.has("d", 1, 122));
}

}  // namespace
}  // namespace source_protocol::rate_limit_test
