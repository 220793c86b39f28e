// Copies the write-ahead log back into the database on a connection and a
// thread of its own while a long run of write batches goes on.
#pragma once

#include "error.hpp"
#include "sqlite.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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

    // A second connection to the database file of `writer`, which must be in WAL mode.
    static Result<std::unique_ptr<WalCheckpointer>> open(Db& writer,
                                                         int start_frames = kStartFrames,
                                                         int limit_frames = kLimitFrames);
    // Waits for a running copy.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Called on the writer's thread after it committed, leaving `frames` frames in the log.
    void after_commit(Db& writer, int frames);

    // For tests: the copies started in the background and finished by the
    // writer, and the sum of the frames the log had copied when each background copy ended.
    uint64_t rounds() const;
    uint64_t background_frames() const;

  private:
    WalCheckpointer(Db own, int start_frames, int limit_frames);
    void run();

    Db own_;
    const int start_frames_;
    const int limit_frames_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, copied_;
    bool copying_ = false;
    bool stopping_ = false;
    uint64_t copies_ = 0;  // background copies finished
    uint64_t tails_ = 0;   // of them, those the writer has finished
    uint64_t background_frames_ = 0;
    std::thread thread_;
};

}  // namespace velta
