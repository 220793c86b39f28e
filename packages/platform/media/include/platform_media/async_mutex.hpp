// A lock for coroutines: a task that finds it taken suspends instead of
// blocking its thread. For state that a task must hold across a wait.
#pragma once

#include "platform_media/watch.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace platform_media {

class AsyncMutex {
  public:
    // Owns the mutex until destroyed (or moved from).
    class Lock {
      public:
        Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (mutex_)
                mutex_->unlock();
        }

      private:
        friend class AsyncMutex;
        explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits, without a time limit, until the mutex is free and takes it.
    Task<Lock> lock();
    std::optional<Lock> try_lock();

  private:
    void unlock();

    std::mutex mutex_;
    bool locked_ = false;
    Watch released_;
};

}  // namespace platform_media
