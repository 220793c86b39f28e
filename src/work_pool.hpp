// One server's threads for CPU-bound work cut into chunks: the scan's walk,
// readings and log copies, the reload's parsing. Started once per server,
// joined at shutdown.
#pragma once

#include "error.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velta {

class WorkPool {
  public:
    // Starts `threads` threads (at least one). A thread that cannot start is
    // an error, and the threads already started are joined.
    static Result<std::unique_ptr<WorkPool>> start(size_t threads);
    // Finishes the queued jobs and joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    size_t threads() const { return threads_.size(); }

    // Runs `job` on a pool thread. False, and the job dropped, once the pool
    // is stopping. A job that throws is logged; the thread carries on.
    bool post(std::function<void()> job);

    // Calls fn(begin, end) over [0, n) in contiguous ranges of at least
    // `min_chunk` items, at most one range per pool thread plus the caller,
    // and returns when every range is done. The caller works on ranges too,
    // so this never waits for a free pool thread and may be called from a
    // pool job. The first exception a range throws is rethrown here once the
    // other ranges have ended. The ranges go ahead of the jobs already queued:
    // their caller is waiting.
    void parallel_for(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& fn);

    // Finishes the queued jobs and joins the threads; later posts are
    // refused. Idempotent; not from a pool thread.
    void stop();

    // As post, but ahead of the queued jobs: for work that others wait on.
    bool post_first(std::function<void()> job);

  private:
    WorkPool() = default;
    void work();

    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Jobs posted to one pool that are waited for together, such as the jobs of
// one walk. Waiting runs no job itself: a job must never wait for its own group.
class JobGroup {
  public:
    explicit JobGroup(WorkPool& pool);
    // Waits for the jobs posted and not yet ended.
    ~JobGroup();
    JobGroup(const JobGroup&) = delete;
    JobGroup& operator=(const JobGroup&) = delete;

    // As WorkPool::post. The job counts until it has returned or thrown and
    // what it captured is destroyed.
    bool post(std::function<void()> job);
    // As post, but ahead of the jobs queued in the pool.
    bool post_first(std::function<void()> job);
    // Blocks until every job posted so far has ended; not from one of them.
    void wait();

  private:
    struct Count;
    bool post_counted(std::function<void()> job, bool first);
    WorkPool& pool_;
    std::shared_ptr<Count> count_;
};

}  // namespace velta
