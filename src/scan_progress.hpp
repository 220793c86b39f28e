// Progress of the running library scan, followed by the owner page through a
// long poll on its change signal.
#pragma once

#include "signal.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velta {

struct ScanState {
    bool running = false;
    uint64_t found = 0;
    std::string token;
};

class ScanProgress {
  public:
    ScanProgress() : signal_(std::make_shared<ChangeSignal>()) {}

    void begin();
    // `n` videos found so far; the visible count moves in steps of 50.
    void count(uint64_t n);
    void end(bool success, uint64_t total);

    ScanState state() const;
    std::optional<int64_t> last_scan_at() const;
    uint64_t last_total() const;
    const std::shared_ptr<ChangeSignal>& signal() const { return signal_; }

  private:
    mutable std::mutex mutex_;
    bool running_ = false;
    uint64_t found_ = 0;
    uint64_t last_total_ = 0;
    std::optional<int64_t> last_scan_at_;
    std::shared_ptr<ChangeSignal> signal_;
};

}  // namespace velta
