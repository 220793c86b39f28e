// A list of suspended tasks that other threads wake: the waiting core under
// Notify, ChangeSignal and Event.
#pragma once

#include "task.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace velta {

// Thread-safe: wake from any thread (asio or not), wait from tasks on any
// executor. Waiting holds neither a thread nor a lock: each waiter owns one
// timer on its own executor, which a wake cancels. Waiters are woken in the
// order they were listed. The list must outlive every wait in progress.
class Waiters {
  public:
    Waiters();
    ~Waiters();
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;

    // Suspends the calling task until a wake takes it, `limit` has passed (no
    // limit: only a wake ends it), or the wait is cancelled; the waiter is off
    // the list however the wait ends. `ready`, when given, runs under the
    // list's lock just before the waiter is listed: answering true ends the
    // wait at once, unlisted. So an owner that changes its state before it
    // wakes, and whose `ready` reads that state, never loses a wake-up to the
    // set-up of a wait. `ready` must not throw. Answers true when a wake or
    // `ready` ended the wait.
    Task<bool> wait(std::function<bool()> ready = {},
                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Wakes the longest waiter and answers true; when none waits, runs
    // `if_none` (if given) under the lock instead and answers false.
    bool wake_one(const std::function<void()>& if_none = {});
    // Wakes every waiter and answers how many; when none waits, runs `if_none`
    // (if given) under the lock.
    std::size_t wake_all(const std::function<void()>& if_none = {});

    // Runs `f` under the list's lock, for state of the owner that `ready` and
    // `if_none` also touch.
    template <class F>
    decltype(auto) locked(F&& f) {
        const std::lock_guard lock(mutex_);
        return f();
    }

    // Waiters listed now.
    std::size_t size() const;

  private:
    struct Waiter;

    void unlist(Waiter& waiter);

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Waiter>> list_;
};

}  // namespace velta
