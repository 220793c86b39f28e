// One file remuxed to HLS fragmented MP4 on demand: one ffmpeg child at a
// time (the worker) whose output the slicer cuts into the segments of the
// file's plan, the store of what it produced, and the state that request
// handlers, the worker and the reaper share. A far seek restarts the worker
// at the requested segment under a new generation; stored segments stay.
#pragma once

#include "platform_media/process.hpp"
#include "platform_media/remux_args.hpp"
#include "platform_media/segment_plan.hpp"
#include "platform_media/segment_store.hpp"
#include "platform_media/watch.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform_media {

// The most of a worker's standard error that reaches an answer.
inline constexpr std::size_t kStderrTailBytes = 1024;

// One ffmpeg start: its child (absent when it could not start, or in tests
// that feed the slicer themselves), the generation it belongs to, where it
// started, and what it has done so far. Thread-safe. Destroying it kills the
// child.
class Fmp4Worker {
  public:
    struct Snapshot {
        std::optional<std::uint64_t> last_committed;
        bool exited = false;
    };

    Fmp4Worker(std::uint64_t generation, std::uint64_t start_index,
               std::optional<Child> child = std::nullopt);
    ~Fmp4Worker();
    Fmp4Worker(const Fmp4Worker&) = delete;
    Fmp4Worker& operator=(const Fmp4Worker&) = delete;

    std::uint64_t generation() const { return generation_; }
    std::uint64_t start_index() const { return start_index_; }
    // The child's process id, or -1 without a child.
    int pid() const;

    Snapshot snapshot() const;
    // The larger of the last committed index and start index - 1.
    std::int64_t position() const;
    // The last 1 KiB of standard error (and of a failure the slicer met),
    // cut at a character boundary and trimmed; empty when there is none.
    std::string stderr_summary() const;

    void kill();

    // For the slicer.
    Child* child() { return child_ ? &*child_ : nullptr; }
    void record_committed(std::uint64_t index);
    void record_failure(std::string message);
    void set_exited();

  private:
    const std::uint64_t generation_;
    const std::uint64_t start_index_;
    std::optional<Child> child_;

    mutable std::mutex mutex_;
    std::optional<std::uint64_t> last_committed_;
    bool exited_ = false;
    std::string failure_;
};

struct SessionLimits {
    // Segments the worker may run ahead of the requested one.
    std::uint64_t segments_ahead = 16;
    // Stored segments kept behind the requested one.
    std::uint64_t keep_behind = 8;
};

// Shared by shared_ptr between the session map, request handlers and the
// worker (which holds it weakly, so a session nobody holds goes away and
// takes its child with it). Counters are atomics; the store, the worker slot
// and the last-touched time each have their own mutex, held for short copies.
class RemuxSession {
  public:
    using Clock = std::chrono::steady_clock;

    // Workers and their slicers run on `executor`.
    RemuxSession(std::string key, std::string ffmpeg_path, WorkerRequest request, SharedPlan plan,
                 SessionLimits limits, boost::asio::any_io_executor executor);
    ~RemuxSession();
    RemuxSession(const RemuxSession&) = delete;
    RemuxSession& operator=(const RemuxSession&) = delete;

    const std::string& key() const { return key_; }
    const std::string& ffmpeg_path() const { return ffmpeg_path_; }
    const std::string& input_path() const { return request_.input_path; }
    // The request every worker start copies (with its own start index).
    const WorkerRequest& request() const { return request_; }
    const SharedPlan& plan() const { return plan_; }
    const SessionLimits& limits() const { return limits_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    SegmentStore& store() { return store_; }
    const SegmentStore& store() const { return store_; }

    std::int64_t requested_index() const { return requested_.load(); }
    // Also signals progress, so that a worker held back by back-pressure
    // re-checks at once.
    void set_requested_index(std::int64_t index);

    // The next fragment sequence number: 1 first, rising across restarts.
    std::uint32_t next_sequence() { return sequence_.fetch_add(1); }

    // Changes whenever the store gains something or a worker ends.
    Watch& progress() { return *progress_; }
    const std::shared_ptr<Watch>& progress_watch() const { return progress_; }
    void signal_progress() { progress_->bump(); }

    std::uint64_t generation() const { return generation_.load(); }
    // Returns the new generation.
    std::uint64_t bump_generation() { return generation_.fetch_add(1) + 1; }
    bool stopped() const { return stopped_.load(); }

    void touch();
    Clock::duration idle_elapsed() const;

    std::shared_ptr<Fmp4Worker> worker() const;
    // Puts `worker` in the slot, kills the one it replaces and signals progress.
    void set_worker(std::shared_ptr<Fmp4Worker> worker);
    // Runs `f(slot)` under the slot's lock, for a decision that must see the
    // slot unchanged (which worker runs, whether to restart). Keep it short.
    template <class F>
    decltype(auto) with_worker_slot(F&& f) {
        const std::lock_guard lock(worker_mutex_);
        return f(worker_);
    }

    // The current worker ended without an init segment in the store.
    bool failed_before_init() const;

    // Sets stopped, bumps the generation, signals progress, kills the worker.
    void stop();

  private:
    const std::string key_;
    const std::string ffmpeg_path_;
    const WorkerRequest request_;
    const SharedPlan plan_;
    const SessionLimits limits_;
    const boost::asio::any_io_executor executor_;

    SegmentStore store_;
    std::atomic<std::int64_t> requested_{0};
    std::atomic<std::uint32_t> sequence_{1};
    std::shared_ptr<Watch> progress_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> stopped_{false};

    mutable std::mutex worker_mutex_;
    std::shared_ptr<Fmp4Worker> worker_;

    mutable std::mutex touched_mutex_;
    Clock::time_point touched_;
};

// Starts ffmpeg at segment `start_index` under the session's current
// generation, with its slicer task, without placing it in the slot. A child
// that cannot be started gives a worker that has already exited, with the
// reason as its summary.
std::shared_ptr<Fmp4Worker> launch_remux_worker(const std::shared_ptr<RemuxSession>& session,
                                                std::uint64_t start_index);

// Launches a worker and places it in the slot (the previous one is killed).
std::shared_ptr<Fmp4Worker> start_remux_worker(const std::shared_ptr<RemuxSession>& session,
                                               std::uint64_t start_index);

// A seek: bumps the generation, then starts a worker at `start_index`.
std::shared_ptr<Fmp4Worker> restart_remux_worker(const std::shared_ptr<RemuxSession>& session,
                                                 std::uint64_t start_index);

}  // namespace platform_media
