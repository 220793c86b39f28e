// Copies the write-ahead log back into the database on a connection of its
// own, in jobs on the work pool, while a long run of write batches goes on.
#pragma once

#include "error.hpp"
#include "sqlite.hpp"
#include "work_pool.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velta {

// A checkpoint on the writing connection stops its writes for as long as the
// copy takes (a third of a first scan of a large library). Here the bulk is
// copied in the background, and the writer copies only what it committed
// meanwhile, which lets SQLite start the log over at its next transaction.
class WalCheckpointer {
  public:
    // The log size, in frames, from which a copy is started.
    static constexpr int kStartFrames = 10000;
    // Past this size the writer waits for a running copy rather than let the log grow.
    static constexpr int kLimitFrames = 20000;

    // A second connection to the database file of `writer`, which must be in
    // WAL mode. The copies run on `work`, one at a time; `work` must outlive
    // the checkpointer.
    static Result<std::unique_ptr<WalCheckpointer>> open(Db& writer, WorkPool& work,
                                                         int start_frames = kStartFrames,
                                                         int limit_frames = kLimitFrames);
    // Waits for a running or queued copy.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Called on the writer's thread after it committed, leaving `frames` frames
    // in the log. When the pool refuses the copy, the writer copies itself.
    void after_commit(Db& writer, int frames);

    // For tests: the copies started in the background and finished by the
    // writer, and the sum of the frames the log had copied when each background copy ended.
    uint64_t rounds() const;
    uint64_t background_frames() const;

  private:
    WalCheckpointer(Db own, WorkPool& work, int start_frames, int limit_frames);
    void copy();

    Db own_;
    const int start_frames_;
    const int limit_frames_;
    mutable std::mutex mutex_;
    std::condition_variable copied_;
    bool copying_ = false;
    uint64_t copies_ = 0;  // background copies finished
    uint64_t tails_ = 0;   // of them, those the writer has finished
    uint64_t background_frames_ = 0;
    JobGroup jobs_;  // last, so that a running copy is waited for first
};

}  // namespace velta
