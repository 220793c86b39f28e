// Starts the background rounds that follow library changes and connects them
// to the index's reloads.
#pragma once

#include <memory>

#include "runtime.hpp"

namespace velta {

struct AppState;
class ProbeQueue;

struct Queues {
    std::shared_ptr<ProbeQueue> probe;
};

// Starts the probe round over the store, the index and the configured
// ffprobe, and has every index reload kick it and then tidy the subtitle
// caches. Once probing runs out of work it kicks the subtitle extraction
// queue, whose passes need the probes.
Queues wire_queues(asio::any_io_executor ex, const AppState& state);

}  // namespace velta
