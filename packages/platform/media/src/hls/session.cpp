/*
 * Holds what one remux session shares between its users: the current worker, the requested index,
 * the time of last use and the stop flag. Changes that a waiting slicer must notice are followed
 * by a bump of the progress watch. The worker pointer and the touch time have a mutex each, and an
 * old worker is killed only after its mutex is released.
 */
#include "platform_media/remux_session.hpp"

#include <utility>

namespace platform_media {

RemuxSession::RemuxSession(std::string key, std::string ffmpeg_path, WorkerRequest request,
                           SharedPlan plan, SessionLimits limits,
                           boost::asio::any_io_executor executor)
    : key_(std::move(key)),
      ffmpeg_path_(std::move(ffmpeg_path)),
      request_(std::move(request)),
      plan_(std::move(plan)),
      limits_(limits),
      executor_(std::move(executor)),
      progress_(std::make_shared<Watch>()),
      touched_(Clock::now()) {}

RemuxSession::~RemuxSession() {
    // The slicer holds the session weakly: without this kill the child would
    // run on until its output ends.
    if (worker_)
        worker_->kill();
}

void RemuxSession::set_requested_index(std::int64_t index) {
    requested_.store(index);
    signal_progress();
}

void RemuxSession::touch() {
    const std::lock_guard lock(touched_mutex_);
    touched_ = Clock::now();
}

RemuxSession::Clock::duration RemuxSession::idle_elapsed() const {
    Clock::time_point touched;
    {
        const std::lock_guard lock(touched_mutex_);
        touched = touched_;
    }
    return Clock::now() - touched;
}

std::shared_ptr<Fmp4Worker> RemuxSession::worker() const {
    const std::lock_guard lock(worker_mutex_);
    return worker_;
}

void RemuxSession::set_worker(std::shared_ptr<Fmp4Worker> worker) {
    {
        const std::lock_guard lock(worker_mutex_);
        worker_.swap(worker);
    }
    // After the swap the parameter holds the previous worker, or null for the first one.
    if (worker)
        worker->kill();
    signal_progress();
}

bool RemuxSession::failed_before_init() const {
    auto w = worker();
    return w && w->snapshot().exited && !store_.has_init();
}

void RemuxSession::stop() {
    // The flag and the new generation come before the kill, so that the slicer finds itself
    // superseded when its input breaks off and does not commit a short segment.
    stopped_.store(true);
    bump_generation();
    signal_progress();
    std::shared_ptr<Fmp4Worker> old;
    {
        const std::lock_guard lock(worker_mutex_);
        old.swap(worker_);
    }
    if (old)
        old->kill();
}

}  // namespace platform_media
