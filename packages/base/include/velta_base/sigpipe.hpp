// Writing to a socket or pipe whose reader went away raises SIGPIPE, which
// ends the process. send(2) has MSG_NOSIGNAL; write(2) and sendfile(2) do not.
#pragma once

#include <csignal>

namespace velta {

// While it lives, SIGPIPE is blocked on this thread; when it ends, a SIGPIPE
// raised meanwhile is consumed and the mask restored, errno untouched. The
// kernel may raise the signal even from a call that still reports bytes
// written, so it is consumed whatever the call returned.
class SigpipeBlock {
  public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t old_;
    bool was_pending_ = false;
};

// `call()` (a write, a sendfile) with SIGPIPE blocked: a peer that went away
// shows as EPIPE or a short count, never as a signal.
template <class F>
auto without_sigpipe(F&& call) {
    const SigpipeBlock block;
    return call();
}

}  // namespace velta
