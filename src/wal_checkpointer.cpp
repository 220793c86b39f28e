#include "wal_checkpointer.hpp"

#include <sqlite3.h>

#include <string>

namespace velta {

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::open(Db& writer, WorkPool& work,
                                                               int start_frames, int limit_frames) {
    const char* file = sqlite3_db_filename(writer.handle(), "main");
    if (file == nullptr || *file == '\0')
        return fail(std::string("checkpointer: the database has no file"));
    auto own = Db::open(file);
    if (!own)
        return fail(own.error().context("checkpointer"));
    // The connection learns the journal mode from the file on its first read.
    auto mode = own->query_one<std::string>("PRAGMA journal_mode");
    if (!mode)
        return fail(mode.error().context("checkpointer"));
    if (mode->value_or("") != "wal")
        return fail("checkpointer: journal mode " + mode->value_or("unknown"));
    return std::unique_ptr<WalCheckpointer>(
        new WalCheckpointer(std::move(*own), work, start_frames, limit_frames));
}

WalCheckpointer::WalCheckpointer(Db own, WorkPool& work, int start_frames, int limit_frames)
    : own_(std::move(own)), start_frames_(start_frames), limit_frames_(limit_frames), jobs_(work) {}

WalCheckpointer::~WalCheckpointer() {
    jobs_.wait();
}

void WalCheckpointer::copy() {
    // PASSIVE never waits: a busy log or a failed copy leaves the frames where
    // they are, for the next copy or SQLite's own checkpoint.
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             nullptr, &copied);
    std::lock_guard lock(mutex_);
    if (rc == SQLITE_OK && copied > 0)
        background_frames_ += static_cast<uint64_t>(copied);
    copying_ = false;
    ++copies_;
    copied_.notify_all();
}

void WalCheckpointer::after_commit(Db& writer, int frames) {
    if (frames < start_frames_)
        return;
    std::unique_lock lock(mutex_);
    if (copying_) {
        if (frames < limit_frames_)
            return;
        copied_.wait(lock, [this] { return !copying_; });
    }
    if (copies_ > tails_) {
        // The frames committed during the copy. Once they are in the database
        // file too, the writer's next transaction starts the log over.
        tails_ = copies_;
        lock.unlock();
        (void)sqlite3_wal_checkpoint_v2(writer.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                        nullptr, nullptr);
        return;
    }
    copying_ = true;
    lock.unlock();
    if (!jobs_.post_first([this] { copy(); })) {
        // The pool is stopping: the writer copies the whole log itself.
        lock.lock();
        copying_ = false;
        lock.unlock();
        (void)sqlite3_wal_checkpoint_v2(writer.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                        nullptr, nullptr);
    }
}

uint64_t WalCheckpointer::rounds() const {
    std::lock_guard lock(mutex_);
    return tails_;
}

uint64_t WalCheckpointer::background_frames() const {
    std::lock_guard lock(mutex_);
    return background_frames_;
}

}  // namespace velta
