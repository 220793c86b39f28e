#include "event.hpp"

#include <functional>
#include <utility>

namespace velta {

Event::Event() = default;

Event::~Event() = default;

void Event::set() {
    // The flag is up before the wake takes the list's lock, and a wait reads
    // it under that lock before listing itself: no waiter is left behind.
    if (set_.exchange(true))
        return;
    waiters_.wake_all();
}

bool Event::is_set() const {
    return set_.load();
}

std::size_t Event::waiters() const {
    return waiters_.size();
}

Task<void> Event::wait() {
    if (is_set())
        co_return;
    std::function<bool()> already_set = [this] { return set_.load(); };
    co_await waiters_.wait(std::move(already_set));
}

Task<bool> Event::wait_for(std::chrono::milliseconds limit) {
    if (is_set() || limit <= std::chrono::milliseconds::zero())
        co_return is_set();
    std::function<bool()> already_set = [this] { return set_.load(); };
    co_await waiters_.wait(std::move(already_set), limit);
    co_return is_set();
}

}  // namespace velta
