/*
 * Blocks SIGPIPE for a scope by saving the thread's old mask, then takes back a signal raised in
 * between before that mask returns.
 */
#include "velta_base/sigpipe.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace velta {
namespace {

sigset_t pipe_only() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool pipe_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
    const sigset_t set = pipe_only();
    // One pending from before is not ours to consume.
    was_pending_ = pipe_pending();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
    const int saved = errno;
    const sigset_t set = pipe_only();
    // Must come before the mask is restored, or the pending signal would be delivered then. The
    // zero timeout keeps this from waiting.
    if (!was_pending_ && pipe_pending()) {
        timespec zero{};
        while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
}

}  // namespace velta
