// Background rounds: one long-lived task per queue that sleeps until kicked,
// then makes a pass over the pending work. A kick during a pass makes the pass
// end early and start over from fresh data.
#pragma once

#include "runtime.hpp"
#include "waiters.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace velta {

// Wakes waiting tasks without holding a thread. notify_one wakes the longest
// waiter and notify_all every waiter; either, given while nobody waits, is kept
// as one permit that ends the next wait at once. Callable from any thread.
class Notify {
  public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    void notify_all();
    // Drops a kept permit, for a waiter that is about to look at the state the
    // permit stood for anyway.
    void forget();
    // Must end before the Notify is destroyed.
    Task<void> wait();

  private:
    Waiters waiters_;
    // Guarded by the waiter list's lock.
    bool permit_ = false;
};

// Shared by the round task and whoever kicks or stops it.
struct RoundsState {
    Notify wake;
    std::atomic<bool> stop{false};
    // Work may be pending: set by every kick, cleared when a pass starts.
    std::atomic<bool> kick{true};
};

class RoundHandle;

// One pass over the pending work. It must check `interrupted()` before each
// item and end early when it is true.
using RoundPass = std::function<Task<void>(const RoundHandle&)>;
// Runs each time the round finds no kick pending, just before it sleeps.
using RoundIdle = std::function<void()>;

// A started round. Cheap to copy: copies share the round.
class RoundHandle {
  public:
    // Asks for a pass; any number of kicks before the round looks count as
    // one. Never blocks; callable from any thread.
    void kick() const;
    // Asks the round to end and waits until it has (the pass in progress ends
    // at its next check). Only the first stop waits; later ones return at once.
    // Never await it from the round's own pass: that pass would wait on itself.
    Task<void> stop() const;
    // Stop or kick is set: a pass should end before its next item.
    bool interrupted() const;
    bool stopping() const;
    RoundsState& state() const;

  private:
    struct Shared;
    struct End;

    explicit RoundHandle(std::shared_ptr<Shared> shared);
    static Task<void> run(std::shared_ptr<Shared> shared, std::shared_ptr<End> end, RoundPass pass,
                          RoundIdle idle);
    static Task<void> stop_round(std::shared_ptr<Shared> shared);

    friend RoundHandle start_rounds(asio::any_io_executor ex, RoundPass pass, RoundIdle idle);

    std::shared_ptr<Shared> shared_;
};

// Spawns the round task on `ex`. Its first pass runs right away, unkicked.
// A pass or idle that throws is logged and the round carries on.
RoundHandle start_rounds(asio::any_io_executor ex, RoundPass pass, RoundIdle idle);

}  // namespace velta
