// One owned file descriptor, closed when its owner goes.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

namespace velta {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A descriptor shared by several owners (an open file served by many answers):
// closed when the last copy goes.
using SharedFd = std::shared_ptr<const UniqueFd>;
inline SharedFd share_fd(int fd) {
    return std::make_shared<const UniqueFd>(fd);
}

}  // namespace velta
