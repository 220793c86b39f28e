#include "platform_media/watch.hpp"

#include "platform_media/on_strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace platform_media {

namespace asio = boost::asio;

// The channel is thread-safe, so a bump on any thread may send to it while
// its owner waits (or has just stopped waiting) on another.
struct Watch::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}

    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    // Guarded by the watch's mutex.
    bool listed = false;
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

Watch::Watch() = default;
Watch::~Watch() = default;

std::uint64_t Watch::value() const {
    const std::lock_guard lock(mutex_);
    return value_;
}

void Watch::bump() {
    std::list<std::shared_ptr<Waiter>> woken;
    {
        const std::lock_guard lock(mutex_);
        ++value_;
        woken.swap(list_);
        for (const auto& w : woken)
            w->listed = false;
    }
    // Capacity 1: a waiter that is listed but not yet receiving finds the
    // message when it gets there.
    for (const auto& w : woken)
        w->channel.try_send(boost::system::error_code());
}

std::size_t Watch::waiters() const {
    const std::lock_guard lock(mutex_);
    return list_.size();
}

void Watch::unlist(Waiter& waiter) {
    const std::lock_guard lock(mutex_);
    if (waiter.listed) {
        list_.erase(waiter.position);
        waiter.listed = false;
    }
}

Task<std::uint64_t> Watch::wait_change(std::uint64_t seen, Clock::time_point deadline) {
    co_return co_await on_strand(wait_here(seen, deadline));
}

Task<std::uint64_t> Watch::wait_here(std::uint64_t seen, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    {
        const std::lock_guard lock(mutex_);
        if (value_ != seen || Clock::now() >= deadline)
            co_return value_;
        waiter->position = list_.insert(list_.end(), waiter);
        waiter->listed = true;
    }
    // Off the list however the wait ends: a bump, the deadline, cancellation
    // or destruction of the suspended task.
    struct Unlist {
        Watch& watch;
        Waiter& waiter;
        ~Unlist() { watch.unlist(waiter); }
    } const unlist{*this, *waiter};

    asio::steady_timer timer(ex, deadline);
    co_await (waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return value();
}

void Latch::set() {
    if (!set_.exchange(true))
        watch_.bump();
}

bool Latch::is_set() const {
    return set_.load();
}

Task<bool> Latch::wait(Watch::Clock::time_point deadline) {
    for (;;) {
        const auto seen = watch_.value();
        if (set_.load())
            co_return true;
        if (Watch::Clock::now() >= deadline)
            co_return false;
        co_await watch_.wait_change(seen, deadline);
    }
}

}  // namespace platform_media
