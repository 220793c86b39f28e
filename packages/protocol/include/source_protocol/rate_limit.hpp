// Fixed-window event counters keyed by text (a client network, "all").
// Memory is bounded: at most `max` keys are held, the oldest are dropped first,
// and the insertion-order queue is compacted once it exceeds twice that.
// Not locked: owners keep it behind their own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

namespace source_protocol {

class FixedWindows {
  public:
    struct Window {
        std::uint64_t count = 0;
        std::int64_t reset_at = 0;  // ms since the Unix epoch; the window ends here
    };

    static constexpr std::size_t kDefaultMax = 20000;

    // A window length below 1 ms becomes one hour; a `max` below 2 becomes 1.
    explicit FixedWindows(std::int64_t window_ms) : FixedWindows(window_ms, kDefaultMax) {}
    static FixedWindows with_max(std::int64_t window_ms, std::size_t max) {
        return FixedWindows(window_ms, max);
    }

    // True when `key` may have one more event: no live window, or its count is
    // below `limit`.
    bool has(std::string_view key, std::uint64_t limit, std::int64_t now_ms) const;

    // Counts one event for `key` and returns the count in its current window.
    std::uint64_t bump(std::string_view key, std::int64_t now_ms);

    // Keys held, and entries of the insertion-order queue (for checks of the bounds).
    std::size_t size() const { return windows_.size(); }
    std::size_t queue_size() const { return order_.size(); }

  private:
    FixedWindows(std::int64_t window_ms, std::size_t max);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    void sweep(std::int64_t now_ms);

    std::deque<std::string> order_;  // keys in insertion order; may hold keys since dropped
    std::unordered_map<std::string, Window, Hash, std::equal_to<>> windows_;
    std::int64_t window_ms_;
    std::size_t max_;
    std::int64_t last_sweep_ms_ = 0;
    // No window in the map ends before this, so a sweep before then finds
    // nothing to drop and can skip the scan: a flood of new keys into a full
    // map then costs O(1) per key instead of a scan of every window.
    std::int64_t earliest_reset_ = std::numeric_limits<std::int64_t>::max();
};

}  // namespace source_protocol
