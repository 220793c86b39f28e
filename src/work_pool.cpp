/*
 * Runs queued jobs on a fixed set of threads and builds two kinds of waiting on top. Posters add
 * to either end of one queue under the pool's mutex, and workers take from the front. parallel_for
 * hands out ranges through a shared claim counter that its caller draws from as well, while a job
 * group counts its live jobs in a block that the jobs co-own. Stopping refuses new jobs, lets the
 * queue drain, then joins the threads.
 */
#include "work_pool.hpp"

#include "log.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace velta {

Result<std::unique_ptr<WorkPool>> WorkPool::start(size_t threads) {
    auto pool = std::unique_ptr<WorkPool>(new WorkPool());
    pool->threads_.reserve(std::max<size_t>(threads, 1));
    try {
        for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i)
            pool->threads_.emplace_back([raw = pool.get()] { raw->work(); });
    } catch (const std::system_error& e) {
        // Threads started before the failure are using this pool, so they are joined before it
        // goes; the destructor's second stop then finds nothing joinable.
        pool->stop();
        return fail("start work threads: " + std::string(e.what()));
    }
    return pool;
}

WorkPool::~WorkPool() {
    stop();
}

void WorkPool::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a worker between testing its condition and falling asleep cannot
        // miss the notify below.
        stopping_ = true;
    }
    more_.notify_all();
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
}

bool WorkPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        jobs_.push_back(std::move(job));
    }
    more_.notify_one();
    return true;
}

bool WorkPool::post_first(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        jobs_.push_front(std::move(job));
    }
    more_.notify_one();
    return true;
}

void WorkPool::work() {
    for (;;) {
        // Declared per round and outside the lock's scope, so the job's captures are destroyed
        // before the next wait and without the mutex held.
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            more_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            // Empty after the wait means stopping: jobs queued before the stop still run first.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            log_error(std::string("work job failed: ") + e.what());
        } catch (...) {
            log_error("work job failed: unknown exception");
        }
    }
}

namespace {

// The ranges of one parallel_for, claimed one at a time by whoever is free.
// Pool jobs that start after the last range was claimed find nothing to do
// and never touch `fn`.
struct Ranges {
    size_t n = 0;
    size_t chunk = 1;
    size_t count = 0;
    const std::function<void(size_t, size_t)>* fn = nullptr;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    size_t done = 0;
    std::exception_ptr error;

    // Runs ranges until none is left unclaimed.
    void take() {
        for (;;) {
            const size_t k = next.fetch_add(1);
            if (k >= count)
                return;
            std::exception_ptr failed;
            try {
                (*fn)(k * chunk, std::min(n, (k + 1) * chunk));
            } catch (...) {
                failed = std::current_exception();
            }
            // A failed range counts as done too, or the caller would wait forever.
            std::lock_guard lock(mutex);
            if (failed && !error)
                error = failed;
            if (++done == count)
                finished.notify_all();
        }
    }
};

}  // namespace

void WorkPool::parallel_for(size_t n, size_t min_chunk,
                            const std::function<void(size_t, size_t)>& fn) {
    if (n == 0)
        return;
    const size_t width = threads() + 1;
    auto ranges = std::make_shared<Ranges>();
    ranges->n = n;
    // With 3 pool threads, 10 items and min_chunk 1, width is 4, the chunk rounds up to 3 and
    // count is 4: [0, 3), [3, 6), [6, 9) and the remainder [9, 10).
    ranges->chunk = std::max<size_t>({min_chunk, 1, (n + width - 1) / width});
    ranges->count = (n + ranges->chunk - 1) / ranges->chunk;
    ranges->fn = &fn;
    for (size_t k = 1; k < ranges->count; ++k)
        if (!post_first([ranges] { ranges->take(); }))
            break;  // stopping: the caller takes the rest
    ranges->take();
    std::unique_lock lock(ranges->mutex);
    // `fn` belongs to the caller, so this must not return while a range runs. A helper that starts
    // later keeps `ranges` alive through its own pointer.
    ranges->finished.wait(lock, [&] { return ranges->done == ranges->count; });
    if (ranges->error)
        std::rethrow_exception(ranges->error);
}

struct JobGroup::Count {
    std::mutex mutex;
    std::condition_variable ended;
    size_t live = 0;

    void end() {
        std::lock_guard lock(mutex);
        if (--live == 0)
            ended.notify_all();
    }
};

JobGroup::JobGroup(WorkPool& pool) : pool_(pool), count_(std::make_shared<Count>()) {}

JobGroup::~JobGroup() {
    wait();
}

bool JobGroup::post(std::function<void()> job) {
    return post_counted(std::move(job), false);
}

bool JobGroup::post_first(std::function<void()> job) {
    return post_counted(std::move(job), true);
}

bool JobGroup::post_counted(std::function<void()> job, bool first) {
    {
        std::lock_guard lock(count_->mutex);
        // Counted before posting, because the job may end before the post returns and would
        // otherwise take the count below zero.
        ++count_->live;
    }
    // The count is shared with the job, which may end after the group: a
    // waiter may destroy the group as soon as the count reaches zero.
    auto counted = [count = count_, job = std::move(job)]() mutable {
        struct End {
            Count& count;
            ~End() { count.end(); }
        } end{*count};
        auto run = std::move(job);  // destroyed before the end is told
        run();
    };
    if (first ? pool_.post_first(std::move(counted)) : pool_.post(std::move(counted)))
        return true;
    // A refused job never runs its body, so no End exists to take the count back.
    count_->end();
    return false;
}

void JobGroup::wait() {
    std::unique_lock lock(count_->mutex);
    count_->ended.wait(lock, [this] { return count_->live == 0; });
}

}  // namespace velta
