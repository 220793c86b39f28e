#include "rescanner.hpp"

#include "file_index.hpp"
#include "roots.hpp"
#include "runtime.hpp"
#include "single_flight.hpp"

#include <malloc.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace velta {

// One running scan.
struct Rescanner::Flight : SharedRun<ScanResult> {};

Rescanner::Rescanner(Store store, std::shared_ptr<WorkPool> work, std::shared_ptr<MediaRoots> roots,
                     std::shared_ptr<FileIndex> index)
    : store_(std::move(store)),
      work_(std::move(work)),
      roots_(std::move(roots)),
      index_(std::move(index)) {}

Task<Result<ScanResult>> Rescanner::rescan() {
    std::shared_ptr<Flight> flight;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (stop_scans_.stop_requested())
            co_return fail(std::string(kScansRefused));
        if (!running_) {
            running_ = std::make_shared<Flight>();
            start = true;
            progress_.begin();
        }
        flight = running_;
    }
    if (start) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, run_scan(flight), asio::detached);
    }
    co_return co_await flight->result();
}

void Rescanner::stop_scans() {
    std::lock_guard lock(mutex_);
    stop_scans_.request_stop();
}

// A scan that root changes queued is in the slot before the one it follows
// publishes its result, so these waits take it in as well.
Task<void> Rescanner::settle() {
    using namespace std::chrono_literals;
    while (!co_await settle(24h)) {
    }
}

Task<bool> Rescanner::settle(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::shared_ptr<Flight> flight;
        {
            std::lock_guard lock(mutex_);
            flight = running_;
        }
        if (!flight)
            co_return true;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!co_await flight->wait_for(std::max(left, std::chrono::milliseconds(0))))
            co_return false;
    }
}

Task<void> Rescanner::run_scan(std::shared_ptr<Flight> flight) {
    auto self = shared_from_this();
    Result<ScanResult> result = fail(std::string("scan aborted"));
    // Read before the roots: a change after this point is either in the list
    // taken below or makes one more scan follow this one.
    const uint64_t root_changes = roots_->changes();
    try {
        auto roots = roots_->effective();
        auto counter = [this](uint64_t n) { progress_.count(n); };
        result = co_await scan(store_, *work_, std::move(roots), std::move(counter),
                               stop_scans_.get_token());
        if (result && stop_scans_.stop_requested()) {
            // The table is up to date; the index stays as it was.
            result = fail(std::string(kScanStopped));
        } else if (result && result->written == 0 && result->gone == 0) {
            // Nothing in the table changed: the index already holds it.
            index_->notify_unchanged();
        } else if (result) {
            auto reload_now = [this] { return index_->reload(); };
            if (auto r = co_await run_blocking(std::move(reload_now)); !r)
                result = fail(r.error());
        }
        if (!stop_scans_.stop_requested() &&
            (!result || (result->written == 0 && result->gone == 0))) {
            // The scan's rows and readings are freed by now; a reload trims
            // for itself. Freed heap otherwise stays with the process.
            auto trim = [] { ::malloc_trim(0); };
            co_await run_blocking(std::move(trim));
        }
    } catch (const std::exception& e) {
        result = fail(std::string("scan aborted: ") + e.what());
    }
    progress_.end(result.has_value(), result ? result->total : 0);
    // Roots added or removed meanwhile were not in this scan's list: one more
    // scan follows, however many changes came, with the callers that join it.
    std::shared_ptr<Flight> next;
    {
        std::lock_guard lock(mutex_);
        running_.reset();
        if (!stop_scans_.stop_requested() && roots_->changes() != root_changes) {
            running_ = next = std::make_shared<Flight>();
            progress_.begin();
        }
    }
    flight->finish(std::move(result));
    if (next) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, follow_up_scan(std::move(next)), asio::detached);
    }
}

Task<void> Rescanner::follow_up_scan(std::shared_ptr<Flight> flight) {
    auto self = shared_from_this();
    co_await run_scan(flight);
    log_scan_outcome("roots changed", co_await flight->result());
}

}  // namespace velta
