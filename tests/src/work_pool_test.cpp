#include "work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace velta {
namespace {

// Every index is visited exactly once, in ranges no smaller than asked for
// (but the last), whatever the size against the pool's width.
TEST(WorkPool, ParallelForCoversEachIndexOnce) {
    auto pool = WorkPool::start(3);
    ASSERT_TRUE(pool) << pool.error().message;
    struct Case {
        size_t n, min_chunk;
    };
    for (auto c :
         {Case{0, 1}, Case{1, 1}, Case{5, 1}, Case{7, 100}, Case{1000, 10}, Case{1001, 1}}) {
        std::vector<std::atomic<int>> seen(c.n);
        std::atomic<size_t> short_ranges{0};
        (*pool)->parallel_for(c.n, c.min_chunk, [&](size_t b, size_t e) {
            if (e - b < c.min_chunk && e != c.n)
                ++short_ranges;
            for (size_t i = b; i < e; ++i)
                ++seen[i];
        });
        for (size_t i = 0; i < c.n; ++i)
            ASSERT_EQ(seen[i].load(), 1) << "n=" << c.n << " i=" << i;
        EXPECT_EQ(short_ranges.load(), 0u) << "n=" << c.n;
    }
}

// Called from pool jobs that hold every pool thread, parallel_for still ends:
// the caller runs the ranges itself.
TEST(WorkPool, NestedCallsFromBusyPoolThreadsEnd) {
    auto pool = WorkPool::start(2);
    ASSERT_TRUE(pool);
    std::atomic<size_t> total{0};
    (*pool)->parallel_for(3, 1, [&](size_t, size_t) {
        (*pool)->parallel_for(100, 1, [&](size_t b, size_t e) { total += e - b; });
    });
    EXPECT_EQ(total.load(), 300u);
}

TEST(WorkPool, RangeExceptionReachesTheCallerAfterTheOthersEnd) {
    auto pool = WorkPool::start(3);  // four ranges of one item
    ASSERT_TRUE(pool);
    std::atomic<size_t> ran{0};
    EXPECT_THROW((*pool)->parallel_for(4, 1,
                                       [&](size_t b, size_t) {
                                           ++ran;
                                           if (b == 2)
                                               throw std::runtime_error("bad chunk");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 4u);
}

TEST(WorkPool, StopFinishesQueuedJobsAndRefusesLaterOnes) {
    auto pool = WorkPool::start(1);
    ASSERT_TRUE(pool);
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE((*pool)->post([&] { ++done; }));
    (*pool)->stop();
    EXPECT_EQ(done.load(), 50);
    EXPECT_FALSE((*pool)->post([&] { ++done; }));
    // A stopped pool still runs parallel_for on the caller.
    size_t covered = 0;
    (*pool)->parallel_for(10, 1, [&](size_t b, size_t e) { covered += e - b; });
    EXPECT_EQ(covered, 10u);
}

}  // namespace
}  // namespace velta
