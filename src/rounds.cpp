#include "rounds.hpp"

#include "log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <string>
#include <utility>

namespace velta {

struct Notify::Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}

    // Never expires by itself: a notify cancels it.
    asio::steady_timer timer;
    // Guarded by the Notify's mutex.
    bool listed = false;
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

Notify::Notify() = default;

Notify::~Notify() = default;

void Notify::notify_one() {
    std::shared_ptr<Waiter> woken;
    {
        const std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            permit_ = true;
            return;
        }
        woken = std::move(waiters_.front());
        waiters_.pop_front();
        woken->listed = false;
    }
    // The wait was started before the waiter was listed; once unlisted only
    // this call touches the timer.
    woken->timer.cancel();
}

void Notify::notify_all() {
    std::list<std::shared_ptr<Waiter>> woken;
    {
        const std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            permit_ = true;
            return;
        }
        woken.swap(waiters_);
        for (const auto& w : woken)
            w->listed = false;
    }
    for (const auto& w : woken)
        w->timer.cancel();
}

void Notify::forget() {
    const std::lock_guard lock(mutex_);
    permit_ = false;
}

void Notify::unlist(Waiter& waiter) {
    const std::lock_guard lock(mutex_);
    if (waiter.listed) {
        waiters_.erase(waiter.position);
        waiter.listed = false;
    }
}

Task<void> Notify::wait() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    // Takes the waiter off the list if the wait ends other than by a notify
    // (cancellation, or destruction of the suspended task).
    struct Unlist {
        Notify& notify;
        Waiter& waiter;
        ~Unlist() { notify.unlist(waiter); }
    } const unlist{*this, *waiter};

    auto start = [this, waiter](auto handler) {
        const std::lock_guard lock(mutex_);
        waiter->timer.async_wait(std::move(handler));
        if (permit_) {
            permit_ = false;
            waiter->timer.cancel();
            return;
        }
        waiter->position = waiters_.insert(waiters_.end(), waiter);
        waiter->listed = true;
    };
    // A named initiation: g++ 12 destroys a capturing lambda temporary twice
    // when it appears inside a co_await expression.
    constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code)>(
        std::move(start), kToken);
}

// The end of a round task, awaited by the stop that takes it from the slot.
struct RoundHandle::End {
    std::atomic<bool> ended{false};
    Notify notify;
};

struct RoundHandle::Shared {
    RoundsState state;
    // Holds the round task's end until the first stop takes it. Never held
    // across a suspension.
    std::mutex slot_mutex;
    std::shared_ptr<End> slot = std::make_shared<End>();
};

RoundHandle::RoundHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

void RoundHandle::kick() const {
    shared_->state.kick.store(true);
    shared_->state.wake.notify_one();
}

Task<void> RoundHandle::stop() const {
    return stop_round(shared_);
}

bool RoundHandle::interrupted() const {
    return shared_->state.stop.load() || shared_->state.kick.load();
}

bool RoundHandle::stopping() const {
    return shared_->state.stop.load();
}

RoundsState& RoundHandle::state() const {
    return shared_->state;
}

Task<void> RoundHandle::stop_round(std::shared_ptr<Shared> shared) {
    shared->state.stop.store(true);
    shared->state.wake.notify_all();
    std::shared_ptr<End> end;
    {
        const std::lock_guard lock(shared->slot_mutex);
        end = std::move(shared->slot);
    }
    if (!end)
        co_return;
    while (!end->ended.load())
        co_await end->notify.wait();
}

Task<void> RoundHandle::run(std::shared_ptr<Shared> shared, std::shared_ptr<End> end,
                            RoundPass pass, RoundIdle idle) {
    const RoundHandle self(shared);
    RoundsState& st = shared->state;
    for (;;) {
        // Every wake-up given so far stands for a flag read just below, so a
        // permit left over from kicks during the last pass is stale.
        st.wake.forget();
        if (st.stop.load())
            break;
        if (st.kick.exchange(false)) {
            try {
                co_await pass(self);
            } catch (const std::exception& e) {
                log_error(std::string("round pass failed: ") + e.what());
            } catch (...) {
                log_error("round pass failed");
            }
            continue;
        }
        try {
            idle();
        } catch (const std::exception& e) {
            log_error(std::string("round idle failed: ") + e.what());
        } catch (...) {
            log_error("round idle failed");
        }
        co_await st.wake.wait();
    }
    end->ended.store(true);
    end->notify.notify_all();
}

RoundHandle start_rounds(asio::any_io_executor ex, RoundPass pass, RoundIdle idle) {
    auto shared = std::make_shared<RoundHandle::Shared>();
    // Handed over here, not read from the slot by the task: a stop may empty
    // the slot before the task first runs.
    auto end = shared->slot;
    asio::co_spawn(ex, RoundHandle::run(shared, std::move(end), std::move(pass), std::move(idle)),
                   asio::detached);
    return RoundHandle(std::move(shared));
}

}  // namespace velta
