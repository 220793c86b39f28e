// One run of a job shared by every caller that asks for it while it runs
// (rescans, probes of one file).
#pragma once

#include "error.hpp"
#include "event.hpp"
#include "task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velta {

// One run shared by every caller that asks while it runs: its result once
// there, and an event that wakes everyone waiting for it.
template <class T>
class SharedRun {
  public:
    void finish(Result<T> result) {
        {
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
        }
        done_.set();
    }

    // The caller keeps the run alive until this returns.
    Task<Result<T>> result() {
        struct Waiting {
            std::atomic<size_t>& count;
            explicit Waiting(std::atomic<size_t>& c) : count(c) { ++count; }
            ~Waiting() { --count; }
        } waiting(waiters_);
        co_await done_.wait();
        std::lock_guard lock(mutex_);
        if (!result_)
            co_return fail(std::string("shared run abandoned"));
        co_return *result_;
    }

    // Waits at most `limit` for the result; true once it is there.
    Task<bool> wait_for(std::chrono::milliseconds limit) { return done_.wait_for(limit); }

    // Callers inside result(), before it has answered them.
    size_t waiters() const { return waiters_.load(); }

  private:
    std::mutex mutex_;
    std::optional<Result<T>> result_;
    Event done_;
    std::atomic<size_t> waiters_{0};
};

// At most one run per key at a time (the probe of one file, the conversion of
// one subtitle): the first caller for a key starts the job, later callers for
// that key join the run until it has ended. A run goes on to its end when its
// callers stop waiting, so the job must keep alive the owner of this object
// (capture its shared_ptr).
template <class T>
class SharedRuns {
  public:
    using Job = std::function<Task<Result<T>>()>;

    // `aborted` (a literal) is the error text of a job that throws, followed
    // by ": " and what it threw.
    Task<Result<T>> run(std::string key, Job job, std::string_view aborted) {
        std::shared_ptr<SharedRun<T>> flight;
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            auto& slot = running_[key];
            if (!slot) {
                slot = std::make_shared<SharedRun<T>>();
                start = true;
            }
            flight = slot;
        }
        if (start) {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, drive(flight, std::move(key), std::move(job), aborted),
                           asio::detached);
        }
        co_return co_await flight->result();
    }

    // Callers waiting for the run of `key`; 0 when none runs.
    size_t waiters(std::string_view key) const {
        std::lock_guard lock(mutex_);
        auto it = running_.find(std::string(key));
        return it == running_.end() ? 0 : it->second->waiters();
    }

  private:
    Task<void> drive(std::shared_ptr<SharedRun<T>> flight, std::string key, Job job,
                     std::string_view aborted) {
        Result<T> result = fail(std::string(aborted));
        try {
            result = co_await job();
        } catch (const std::exception& e) {
            result = fail(std::string(aborted) + ": " + e.what());
        }
        {
            std::lock_guard lock(mutex_);
            running_.erase(key);
        }
        flight->finish(std::move(result));
    }

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<SharedRun<T>>> running_;
};

}  // namespace velta
