// Broadcast wake-ups for coroutines: a counter that waiters watch (every
// change wakes every waiter, which then re-checks what it waits for) and a
// one-way flag built on it. Thread-safe: change from any thread, wait from
// tasks on any executor. A wait holds neither a thread nor a lock: each
// waiter owns one small channel, raced against its own deadline.
#pragma once

#include "platform_media/process.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace platform_media {

class Watch {
  public:
    using Clock = std::chrono::steady_clock;

    Watch();
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    std::uint64_t value() const;
    // Increments the value and wakes every waiter.
    void bump();

    // Returns once the value differs from `seen` or `deadline` has passed,
    // with the value then. Read `seen` before checking the state waited for,
    // so that a change in between is never missed. The watch must outlive
    // the wait (owners share it by shared_ptr when a waiter may outlive them).
    Task<std::uint64_t> wait_change(std::uint64_t seen, Clock::time_point deadline);

    // Waits in progress (tests and diagnostics).
    std::size_t waiters() const;

  private:
    struct Waiter;

    // wait_change on the strand its race needs.
    Task<std::uint64_t> wait_here(std::uint64_t seen, Clock::time_point deadline);
    void unlist(Waiter& waiter);

    mutable std::mutex mutex_;
    std::uint64_t value_ = 0;
    std::list<std::shared_ptr<Waiter>> list_;
};

// Set once, never cleared; awaited with a deadline.
class Latch {
  public:
    void set();
    bool is_set() const;
    // True once set; false when `deadline` passes first.
    Task<bool> wait(Watch::Clock::time_point deadline);

  private:
    std::atomic<bool> set_{false};
    Watch watch_;
};

}  // namespace platform_media
