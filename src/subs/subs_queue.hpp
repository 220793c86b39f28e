// The extraction queue: a background round that copies the text subtitle
// streams of probed files out as WebVTT, one ffmpeg pass at a time at the
// lowest priority, frozen while anybody streams.
#pragma once

#include "media_file.hpp"
#include "rounds.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "subs/pass.hpp"
#include "waiters.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velta::subs {

class Subtitles;

struct SubsQueueOptions {
    // Running time (paused time not counted) after which a pass is killed.
    std::chrono::milliseconds pass_limit{10'800'000};
    // Quiet time after the last stream closed before a paused pass goes on.
    std::chrono::milliseconds resume_delay{30'000};
    std::size_t front_cap = 50;
};

// The files of `files` with a current probe that lists text subtitle streams
// and no finished pass or failure marker in `emb_dir` yet. A failing query
// gives nothing.
Task<std::vector<PassTask>> pending_passes(const Store& store, const std::vector<MediaFile>& files,
                                           const std::filesystem::path& emb_dir);

// Files named in `front` first, in its order; then the rest, newest
// modification time first.
std::vector<PassTask> order_tasks(std::vector<PassTask> tasks,
                                  const std::vector<std::string>& front);

class SubsQueue : public std::enable_shared_from_this<SubsQueue> {
  public:
    // Starts the round on `ex`; its first pass runs at once.
    static std::shared_ptr<SubsQueue> start(asio::any_io_executor ex,
                                            std::shared_ptr<Subtitles> subtitles, Store store,
                                            FilesSnapshot files, SubsQueueOptions options = {});

    SubsQueue(asio::any_io_executor ex, std::shared_ptr<Subtitles> subtitles, Store store,
              FilesSnapshot files, SubsQueueOptions options);

    // Asks for a fresh pass over the pending files. Never blocks.
    void kick() const;
    // Puts `file_ids` at the front of the queue, in this order, and wakes it.
    void front(const std::vector<std::string>& file_ids);
    // A client stream began or ended. While any is open the running pass is
    // stopped (SIGSTOP) and no new one starts; it goes on once no stream has
    // been open for the resume delay. Never blocks.
    void stream_opened();
    void stream_closed();
    // stream_opened now, and stream_closed when the last copy is let go: for
    // a response body to hold while it is sent.
    std::shared_ptr<void> stream_guard();

    // The closing state: nothing stays paused, every wait ends, a running
    // pass is killed and leaves nothing behind. Later calls do nothing.
    void close();
    // Closes, then ends the round and waits until it has.
    Task<void> stop();

    const RoundHandle& round() const { return *round_; }
    std::vector<std::string> front_list() const;
    // The running ffmpeg's process id, 0 when none runs.
    int running_pid() const;
    std::size_t open_streams() const;

  private:
    Task<void> pass(const RoundHandle& round);
    static Task<void> resume_later(std::shared_ptr<SubsQueue> self, uint64_t generation);
    // Returns once no stream holds the queue, or it is closing.
    Task<void> until_released();
    bool closing() const;

    asio::any_io_executor ex_;
    std::shared_ptr<Subtitles> subtitles_;
    Store store_;
    FilesSnapshot files_;
    SubsQueueOptions options_;
    std::optional<RoundHandle> round_;

    mutable std::mutex mutex_;
    std::deque<std::string> front_;
    std::size_t open_ = 0;
    uint64_t generation_ = 0;
    bool idle_ = true;
    // Streams hold the queue from the first open until the resume delay
    // after the last close has passed quietly.
    bool held_ = false;
    bool stop_ = false;
    std::shared_ptr<PassControl> current_;

    // Woken when the hold ends and when the queue closes.
    Waiters released_;
};

}  // namespace velta::subs
