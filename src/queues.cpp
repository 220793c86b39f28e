#include "queues.hpp"

#include <utility>

#include "app_state.hpp"
#include "probe_queue.hpp"

namespace velta {

Queues wire_queues(asio::any_io_executor ex, const AppState& state,
                   std::function<void()> kick_extraction) {
    Queues queues;
    queues.probe = ProbeQueue::start(std::move(ex), state.store, state.library,
                                     state.config.ffprobe, std::move(kick_extraction));
    // The listener holds the round, not the queue: the queue holds the library.
    RoundHandle round = queues.probe->round();
    state.library->on_reload([round] { round.kick(); });
    return queues;
}

}  // namespace velta
