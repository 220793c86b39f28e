// A sticky event: once set it stays set, and every wait, now and later,
// returns.
#pragma once

#include "task.hpp"
#include "waiters.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>

namespace velta {

// Thread-safe: set from any thread (asio or not), wait from tasks on any
// executor, holding no thread and no lock while waiting. A one-shot result
// is a value slot under a mutex plus an Event set once the value is in it.
// The event must outlive every wait in progress.
class Event {
  public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Sets the event and wakes every waiter; later calls do nothing.
    void set();
    bool is_set() const;

    // Returns once the event is set, however long that takes (at once if it
    // is), or when the wait is cancelled.
    Task<void> wait();
    // Waits at most `limit` (zero or less: not at all); true once set.
    Task<bool> wait_for(std::chrono::milliseconds limit);

    // Waits in progress (diagnostics and tests).
    std::size_t waiters() const;

  private:
    std::atomic<bool> set_{false};
    Waiters waiters_;
};

}  // namespace velta
