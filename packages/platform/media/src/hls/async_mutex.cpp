#include "platform_media/async_mutex.hpp"

namespace platform_media {

Task<AsyncMutex::Lock> AsyncMutex::lock() {
    for (;;) {
        // Read before trying: a release in between changes it, so the wait
        // below returns at once.
        const auto seen = released_.value();
        if (auto taken = try_lock())
            co_return std::move(*taken);
        co_await released_.wait_change(seen, Watch::Clock::time_point::max());
    }
}

std::optional<AsyncMutex::Lock> AsyncMutex::try_lock() {
    const std::lock_guard guard(mutex_);
    if (locked_)
        return std::nullopt;
    locked_ = true;
    return Lock(this);
}

void AsyncMutex::unlock() {
    {
        const std::lock_guard guard(mutex_);
        locked_ = false;
    }
    released_.bump();
}

}  // namespace platform_media
