#include "signal.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

namespace velta {

namespace {

// Longer time-outs are cut to this so the deadline fits the steady clock.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

std::string make_epoch() {
    std::array<unsigned char, 4> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The epoch only tells server runs apart; it is no secret.
        std::random_device device;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(device() & 0xffU);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out.push_back(kHex[b >> 4U]);
        out.push_back(kHex[b & 0x0fU]);
    }
    return out;
}

}  // namespace

struct ChangeSignal::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}

    asio::steady_timer timer;
    // Guarded by the signal's mutex.
    bool listed = false;
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

ChangeSignal::ChangeSignal() : epoch_(make_epoch()) {}

ChangeSignal::~ChangeSignal() = default;

void ChangeSignal::bump() {
    counter_.fetch_add(1);
    std::list<std::shared_ptr<Waiter>> woken;
    {
        const std::lock_guard lock(mutex_);
        woken.swap(waiters_);
        for (const auto& w : woken)
            w->listed = false;
    }
    // Each timer's wait was started before it was listed, and nothing else
    // touches the timer once it is unlisted, so cancelling here is safe.
    for (const auto& w : woken)
        w->timer.cancel();
}

void ChangeSignal::bump_closing() {
    closing_.store(true);
    bump();
}

bool ChangeSignal::closing() const {
    return closing_.load();
}

std::string ChangeSignal::token() const {
    return token_at(counter_.load());
}

std::string ChangeSignal::token_at(std::uint64_t counter) const {
    return epoch_ + "." + std::to_string(counter);
}

std::size_t ChangeSignal::waiters() const {
    const std::lock_guard lock(mutex_);
    return waiters_.size();
}

Task<std::string> ChangeSignal::wait(std::string_view seen, std::chrono::milliseconds timeout) {
    return wait_for_change(std::string(seen), timeout);
}

void ChangeSignal::unlist(Waiter& waiter) {
    const std::lock_guard lock(mutex_);
    if (waiter.listed) {
        waiters_.erase(waiter.position);
        waiter.listed = false;
    }
}

Task<std::string> ChangeSignal::wait_for_change(std::string seen,
                                                std::chrono::milliseconds timeout) {
    const std::uint64_t seen_counter = counter_.load();
    if (timeout <= std::chrono::milliseconds::zero() || closing_.load() ||
        token_at(seen_counter) != seen) {
        co_return token();
    }

    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_after(std::min(timeout, kLongestWait));
    // Takes the waiter off the list however the wait ends: time-out, bump,
    // cancellation, or destruction of the suspended task.
    struct Unlist {
        ChangeSignal& signal;
        Waiter& waiter;
        ~Unlist() { signal.unlist(waiter); }
    } const unlist{*this, *waiter};

    auto start = [this, waiter, seen_counter](auto handler) {
        const std::lock_guard lock(mutex_);
        waiter->timer.async_wait(std::move(handler));
        // A bump between the first check and here has already swept the list;
        // the counter read under the lock tells.
        if (counter_.load() != seen_counter || closing_.load()) {
            waiter->timer.cancel();
            return;
        }
        waiter->position = waiters_.insert(waiters_.end(), waiter);
        waiter->listed = true;
    };
    // The initiation is a named object: g++ 12 destroys a capturing lambda
    // temporary twice when it appears inside a co_await expression.
    constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code)>(
        std::move(start), kToken);
    co_return token();
}

}  // namespace velta
