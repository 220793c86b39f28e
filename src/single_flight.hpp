// One run of a job shared by every caller that asks for it while it runs
// (rescans, probes of one file).
#pragma once

#include "error.hpp"
#include "event.hpp"
#include "task.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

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

}  // namespace velta
