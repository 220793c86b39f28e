#include "waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace velta {

namespace {

// Limits this long or longer wait without one: the deadline must fit the
// steady clock.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365 * 100);

asio::steady_timer::time_point deadline_after(std::optional<std::chrono::milliseconds> limit) {
    if (!limit || *limit >= kLongestLimit)
        return asio::steady_timer::time_point::max();
    return asio::steady_timer::clock_type::now() + *limit;
}

}  // namespace

struct Waiters::Waiter {
    Waiter(const asio::any_io_executor& ex, asio::steady_timer::time_point deadline)
        : timer(ex, deadline) {}

    asio::steady_timer timer;
    // Guarded by the list's mutex.
    bool listed = false;
    bool woken = false;
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

Waiters::Waiters() = default;

Waiters::~Waiters() = default;

bool Waiters::wake_one(const std::function<void()>& if_none) {
    std::shared_ptr<Waiter> woken;
    {
        const std::lock_guard lock(mutex_);
        if (list_.empty()) {
            if (if_none)
                if_none();
            return false;
        }
        woken = std::move(list_.front());
        list_.pop_front();
        woken->listed = false;
        woken->woken = true;
    }
    // The timer's wait was started before the waiter was listed, and once
    // unlisted only this call touches the timer, so cancelling here is safe.
    woken->timer.cancel();
    return true;
}

std::size_t Waiters::wake_all(const std::function<void()>& if_none) {
    std::list<std::shared_ptr<Waiter>> woken;
    {
        const std::lock_guard lock(mutex_);
        if (list_.empty()) {
            if (if_none)
                if_none();
            return 0;
        }
        woken.swap(list_);
        for (const auto& w : woken) {
            w->listed = false;
            w->woken = true;
        }
    }
    for (const auto& w : woken)
        w->timer.cancel();
    return woken.size();
}

std::size_t Waiters::size() const {
    const std::lock_guard lock(mutex_);
    return list_.size();
}

void Waiters::unlist(Waiter& waiter) {
    const std::lock_guard lock(mutex_);
    if (waiter.listed) {
        list_.erase(waiter.position);
        waiter.listed = false;
    }
}

Task<bool> Waiters::wait(std::function<bool()> ready,
                         std::optional<std::chrono::milliseconds> limit) {
    auto waiter =
        std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline_after(limit));
    // Takes the waiter off the list however the wait ends: a wake, the limit,
    // cancellation, or destruction of the suspended task.
    struct Unlist {
        Waiters& list;
        Waiter& waiter;
        ~Unlist() { list.unlist(waiter); }
    } const unlist{*this, *waiter};

    auto start = [this, waiter, &ready](auto handler) {
        const std::lock_guard lock(mutex_);
        waiter->timer.async_wait(std::move(handler));
        if (ready && ready()) {
            waiter->woken = true;
            waiter->timer.cancel();
            return;
        }
        waiter->position = list_.insert(list_.end(), waiter);
        waiter->listed = true;
    };
    // The initiation is a named object: g++ 12 destroys a capturing lambda
    // temporary twice when it appears inside a co_await expression.
    constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code)>(
        std::move(start), kToken);
    bool woken = false;
    {
        const std::lock_guard lock(mutex_);
        woken = waiter->woken;
    }
    co_return woken;
}

}  // namespace velta
