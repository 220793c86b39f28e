/*
 * Holds a scan's running flag, count and last result under one mutex, and bumps the change signal
 * after each update, once the lock is released.
 */
#include "scan_progress.hpp"

#include "clock.hpp"

namespace velta {

void ScanProgress::begin() {
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        found_ = 0;
    }
    signal_->bump();
}

void ScanProgress::count(uint64_t n) {
    // Rounds down to a step: 149 gives 100, so going from 100 to 149 bumps nothing.
    const uint64_t stepped = n - n % 50;
    {
        std::lock_guard lock(mutex_);
        if (stepped == found_)
            return;
        found_ = stepped;
    }
    signal_->bump();
}

void ScanProgress::end(bool success, uint64_t total) {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        // A failed scan leaves the total and time of the last successful one.
        if (success) {
            last_total_ = total;
            last_scan_at_ = now_ms();
        }
    }
    signal_->bump();
}

ScanState ScanProgress::state() const {
    std::lock_guard lock(mutex_);
    return ScanState{running_, found_, signal_->token()};
}

std::optional<int64_t> ScanProgress::last_scan_at() const {
    std::lock_guard lock(mutex_);
    return last_scan_at_;
}

uint64_t ScanProgress::last_total() const {
    std::lock_guard lock(mutex_);
    return last_total_;
}

}  // namespace velta
