#include "work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velta::work_pool_test {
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

// A group's wait returns only once every job it posted has ended, those that
// throw included, and what the jobs captured is gone by then.
TEST(JobGroup, WaitCoversEveryJobAndWhatItCaptured) {
    auto pool = WorkPool::start(3);
    ASSERT_TRUE(pool);
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> ended{0};
    auto captured = std::make_shared<int>(0);
    JobGroup group(**pool);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(group.post([&, i, captured] {
            {
                std::unique_lock lock(mutex);
                opened.wait(lock, [&] { return open; });
            }
            ++ended;
            if (i % 2 == 0)
                throw std::runtime_error("job failed");
        }));
    EXPECT_EQ(ended.load(), 0);
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    group.wait();
    EXPECT_EQ(ended.load(), 6);
    EXPECT_EQ(captured.use_count(), 1);
    group.wait();  // nothing left: returns at once
}

// On a stopped pool a post is refused, the job is not run, and a wait does
// not wait for it.
TEST(JobGroup, RefusedJobsAreNotWaitedFor) {
    auto pool = WorkPool::start(1);
    ASSERT_TRUE(pool);
    (*pool)->stop();
    JobGroup group(**pool);
    bool ran = false;
    EXPECT_FALSE(group.post([&] { ran = true; }));
    group.wait();
    EXPECT_FALSE(ran);
}

// Destroying a group waits for its jobs, queued ones too.
TEST(JobGroup, DestroyingAGroupWaitsForItsJobs) {
    auto pool = WorkPool::start(1);
    ASSERT_TRUE(pool);
    std::atomic<int> ended{0};
    {
        JobGroup group(**pool);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(group.post([&] { ++ended; }));
    }
    EXPECT_EQ(ended.load(), 20);
}

}  // namespace
}  // namespace velta::work_pool_test
