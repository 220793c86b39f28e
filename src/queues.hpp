// Starts the background rounds that follow library changes and connects them
// to the index's reloads.
#pragma once

#include <functional>
#include <memory>

#include "runtime.hpp"

namespace velta {

struct AppState;
class ProbeQueue;

struct Queues {
    std::shared_ptr<ProbeQueue> probe;
};

// Starts the probe round over the store, the index and the configured
// ffprobe, and has every index reload kick it. Once probing runs out of
// work, `kick_extraction` (when given) is called so that work which needs
// probes may start.
Queues wire_queues(asio::any_io_executor ex, const AppState& state,
                   std::function<void()> kick_extraction = {});

}  // namespace velta
