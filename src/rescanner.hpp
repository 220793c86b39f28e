// Rescans of the media roots as one flight: callers that ask while a scan
// runs share its result; the index is reloaded after a scan that changed the
// files table; root changes during a scan queue one more.
#pragma once

#include "error.hpp"
#include "scan.hpp"
#include "scan_progress.hpp"
#include "store.hpp"
#include "task.hpp"
#include "work_pool.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

namespace velta {

class FileIndex;
class MediaRoots;

// The error of a rescan asked for after Rescanner::stop_scans.
inline constexpr std::string_view kScansRefused = "scan not started: scans are stopped";

// Create with make_shared: a running scan holds the rescanner until it ends.
class Rescanner : public std::enable_shared_from_this<Rescanner> {
  public:
    // Scans the effective roots of `roots` on `work` and reloads `index`.
    Rescanner(Store store, std::shared_ptr<WorkPool> work, std::shared_ptr<MediaRoots> roots,
              std::shared_ptr<FileIndex> index);
    Rescanner(const Rescanner&) = delete;
    Rescanner& operator=(const Rescanner&) = delete;

    // Starts a scan, or joins the one running; every caller gets that scan's
    // result. After stop_scans it fails at once with kScansRefused.
    Task<Result<ScanResult>> rescan();
    // Stops a running scan (it ends soon with kScanStopped, the database as its
    // last finished batch left it) and refuses every later one. Does not wait.
    void stop_scans();
    // Waits at most `limit` for a running scan, and any scan queued after it,
    // to end; true when none runs.
    Task<bool> settle(std::chrono::milliseconds limit);
    // Waits for a running scan, and any scan queued after it, to end; returns
    // at once when none runs.
    Task<void> settle();

    ScanProgress& progress() { return progress_; }
    const ScanProgress& progress() const { return progress_; }

  private:
    struct Flight;

    Task<void> run_scan(std::shared_ptr<Flight> flight);
    // Runs the scan that root changes during the last one queued, and logs its end.
    Task<void> follow_up_scan(std::shared_ptr<Flight> flight);

    Store store_;
    std::shared_ptr<WorkPool> work_;
    std::shared_ptr<MediaRoots> roots_;
    std::shared_ptr<FileIndex> index_;

    std::mutex mutex_;
    std::shared_ptr<Flight> running_;
    std::stop_source stop_scans_;
    ScanProgress progress_;
};

}  // namespace velta
