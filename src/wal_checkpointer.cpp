#include "wal_checkpointer.hpp"

#include <sqlite3.h>

#include <string>
#include <system_error>

namespace velta {

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::open(Db& writer, int start_frames,
                                                               int limit_frames) {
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
    try {
        return std::unique_ptr<WalCheckpointer>(
            new WalCheckpointer(std::move(*own), start_frames, limit_frames));
    } catch (const std::system_error& e) {
        return fail(std::string("checkpointer: ") + e.what());
    }
}

WalCheckpointer::WalCheckpointer(Db own, int start_frames, int limit_frames)
    : own_(std::move(own)), start_frames_(start_frames), limit_frames_(limit_frames) {
    thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WalCheckpointer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return copying_ || stopping_; });
        if (!copying_)
            return;
        lock.unlock();
        // PASSIVE never waits: a busy log or a failed copy leaves the frames
        // where they are, for the next copy or SQLite's own checkpoint.
        int copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                 nullptr, &copied);
        lock.lock();
        if (rc == SQLITE_OK && copied > 0)
            background_frames_ += static_cast<uint64_t>(copied);
        copying_ = false;
        ++copies_;
        copied_.notify_all();
    }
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
    wake_.notify_one();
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
