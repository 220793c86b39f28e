/*
 * Counts hits per key in fixed windows that start at a key's first hit, holding at most max_ keys.
 * bump counts a hit and opens windows, while has only reads the count against a limit. windows_
 * holds the counts and order_ the keys by insertion, so the oldest can be evicted when sweeping
 * frees no room; earliest_reset_ lets a sweep skip its scan.
 */
#include "source_protocol/rate_limit.hpp"

#include <algorithm>
#include <limits>

namespace source_protocol {
namespace {

constexpr std::int64_t kDefaultWindowMs = 3'600'000;
// Unless the map is full, ended windows are swept at most this often...
constexpr std::int64_t kSweepEveryMs = 10'000;
// ...and only once the map holds this many keys.
constexpr std::size_t kSweepFrom = 1000;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// now - since >= span, without overflow for any pair of times.
bool has_passed(std::int64_t now, std::int64_t since, std::int64_t span) {
    if (now <= since)
        return false;
    const auto passed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since);
    return passed >= static_cast<std::uint64_t>(span);
}

}  // namespace

FixedWindows::FixedWindows(std::int64_t window_ms, std::size_t max)
    : window_ms_(window_ms < 1 ? kDefaultWindowMs : window_ms), max_(max < 2 ? 1 : max) {}

bool FixedWindows::has(std::string_view key, std::uint64_t limit, std::int64_t now_ms) const {
    const auto it = windows_.find(key);
    // A window ends at reset_at itself: opened at 1000 with a length of 60000, it counts through
    // 60999.
    return it == windows_.end() || now_ms >= it->second.reset_at || it->second.count < limit;
}

std::uint64_t FixedWindows::bump(std::string_view key, std::int64_t now_ms) {
    if (const auto it = windows_.find(key); it != windows_.end()) {
        if (now_ms < it->second.reset_at)
            return ++it->second.count;
        windows_.erase(it);
    }
    if (windows_.size() >= max_ ||
        (windows_.size() >= kSweepFrom && has_passed(now_ms, last_sweep_ms_, kSweepEveryMs)))
        sweep(now_ms);
    while (windows_.size() >= max_ && !order_.empty()) {
        // The front name may have lost its window already; erasing it then does nothing and the
        // loop goes on.
        windows_.erase(order_.front());
        order_.pop_front();
    }
    // Swept and expired keys leave their names in order_, so it is trimmed once it exceeds twice
    // max_.
    if (order_.size() > 2 * max_)
        std::erase_if(order_, [this](const std::string& k) { return !windows_.contains(k); });
    const std::int64_t reset_at = saturating_add(now_ms, window_ms_);
    windows_.emplace(std::string(key), Window{1, reset_at});
    earliest_reset_ = std::min(earliest_reset_, reset_at);
    order_.emplace_back(key);
    return 1;
}

void FixedWindows::sweep(std::int64_t now_ms) {
    last_sweep_ms_ = now_ms;
    // Before the earliest reset no window can have ended, so the scan is skipped.
    if (now_ms < earliest_reset_)
        return;
    earliest_reset_ = std::numeric_limits<std::int64_t>::max();
    std::erase_if(windows_, [this, now_ms](const auto& entry) {
        if (now_ms >= entry.second.reset_at)
            return true;
        earliest_reset_ = std::min(earliest_reset_, entry.second.reset_at);
        return false;
    });
}

}  // namespace source_protocol
