#include "queues.hpp"

#include <utility>

#include "app_state.hpp"
#include "probe_queue.hpp"

namespace velta {

Queues wire_queues(asio::any_io_executor ex, const AppState& state,
                   std::function<void()> kick_extraction) {
    Queues queues;
    FilesSnapshot files = [index = state.index] { return index->files(); };
    queues.probe = ProbeQueue::start(std::move(ex), state.store, std::move(files),
                                     state.config.ffprobe, std::move(kick_extraction));
    // The listener holds the round, not the queue: the queue holds the index.
    RoundHandle round = queues.probe->round();
    state.index->on_reload([round] { round.kick(); });
    return queues;
}

}  // namespace velta
