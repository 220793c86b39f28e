// The long-poll primitive: a token that moves on with every bump, and a wait
// that returns once the token differs from what a client last saw.
#pragma once

#include "task.hpp"
#include "waiters.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velta {

// Thread-safe: bump from any thread (asio or not), wait from tasks on any
// executor. Waiting holds neither a thread nor a lock: each waiter owns one
// timer on its own executor, which a bump cancels. The signal must outlive
// every wait in progress (owners share it by shared_ptr).
class ChangeSignal {
  public:
    // Draws the epoch: 4 random bytes as 8 lower-case hex digits.
    ChangeSignal();
    ~ChangeSignal();
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    // Increments the counter and wakes every waiter.
    void bump();
    // Sets closing, then bumps: every wait, now and later, returns at once.
    void bump_closing();
    bool closing() const;

    // epoch "." counter, e.g. "3fa9c210.17".
    std::string token() const;

    // Returns the current token at once if it differs from `seen`, if the
    // signal is closing or if `timeout` is zero or negative; otherwise after the
    // next bump or the time-out, whichever comes first, with the token then
    // current. `seen` is copied before this returns.
    Task<std::string> wait(std::string_view seen, std::chrono::milliseconds timeout);

    // Waits in progress (diagnostics and tests).
    std::size_t waiters() const;

  private:
    std::string token_at(std::uint64_t counter) const;
    Task<std::string> wait_for_change(std::string seen, std::chrono::milliseconds timeout);

    const std::string epoch_;
    std::atomic<std::uint64_t> counter_{0};
    std::atomic<bool> closing_{false};
    Waiters waiters_;
};

}  // namespace velta
