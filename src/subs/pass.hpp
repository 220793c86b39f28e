// One extraction pass: ffmpeg copies a file's text subtitle streams out as
// WebVTT files into a hidden ".part" folder, renamed to the file's pass name
// only once every stream is written, so nothing half-written is ever listed.
#pragma once

#include "media_file.hpp"
#include "task.hpp"
#include "waiters.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace platform_media {
class Child;
}

namespace velta::subs {

struct PassTask {
    const MediaFile* file = nullptr;  // into the snapshot the pass was collected from
    std::vector<uint32_t> streams;    // indexes of its text subtitle streams
};

// ffmpeg's arguments: the input, then for each stream its map, the WebVTT
// codec and muxer, and the output `out_dir`/N.vtt.
std::vector<std::string> build_pass_args(const std::string& input,
                                         const std::vector<uint32_t>& streams,
                                         const std::filesystem::path& out_dir);

// The controls of one running pass, used from any thread. Each signal goes
// out only when its flag changes: pausing a paused pass does nothing, and a
// killed pass stays killed. Signals reach the child through its pid file
// descriptor and process group, never a shell, and never once it is reaped.
class PassControl {
  public:
    void pause();
    void resume();
    void kill();

    bool paused() const { return paused_.load(); }
    bool killed() const { return killed_.load(); }
    // The ffmpeg process id while it runs, else 0.
    int pid() const { return pid_.load(); }

    // The runner's side: the child while it exists. Attaching sends a pause
    // or kill asked for before the child existed.
    void attach(platform_media::Child& child);
    void detach();

    // Returns once the pass has been running (not paused) for `limit` in
    // all, or when cancelled; paused time does not count.
    Task<void> run_out(std::chrono::milliseconds limit);

  private:
    void signal(int sig);

    std::atomic<bool> paused_{false};
    std::atomic<bool> killed_{false};
    std::atomic<int> pid_{0};
    std::mutex child_mutex_;
    platform_media::Child* child_ = nullptr;
    Waiters changed_;
};

enum class PassOutcome {
    done,     // the output folder is in place
    failed,   // ffmpeg failed or ran out of time: the failure marker is written
    killed,   // stopped from outside (shutdown): nothing is kept, tried again later
    not_run,  // no fault of the file (ffmpeg missing, folder not writable): nothing kept
};

struct PassResult {
    PassOutcome outcome = PassOutcome::not_run;
    std::string detail;  // why, for the log
    std::chrono::milliseconds took{0};
};

// Runs the pass of `task` into `emb_dir` at the lowest priority, under
// `control`, killing ffmpeg after `limit` of running time.
Task<PassResult> run_pass(std::filesystem::path ffmpeg, std::filesystem::path emb_dir,
                          const PassTask& task, PassControl& control,
                          std::chrono::milliseconds limit);

}  // namespace velta::subs
