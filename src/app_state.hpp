// The one state shared by every handler and background task. Immutable after
// construction; its members synchronise themselves.
#pragma once

#include "config.hpp"
#include "devices.hpp"
#include "file_access.hpp"
#include "file_index.hpp"
#include "owner.hpp"
#include "probe_service.hpp"
#include "rescanner.hpp"
#include "roots.hpp"
#include "signal.hpp"
#include "store.hpp"
#include "subs/subs_queue.hpp"
#include "subs/subtitles.hpp"
#include "work_pool.hpp"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace velta {

namespace hls {
class HomeHlsManager;
}
namespace tmdb {
class Shelf;
}

struct AppState {
    Config config;
    Store store;
    // Threads for CPU-bound chunks of work (scan, reload).
    std::shared_ptr<WorkPool> work;
    // The static and saved media roots.
    std::shared_ptr<MediaRoots> roots;
    // The scanned files, reloaded after each scan that changed them.
    std::shared_ptr<FileIndex> index;
    // Opening indexed files for serving, never outside their roots.
    std::shared_ptr<FileAccess> files;
    // Probes on request, one at a time per file.
    std::shared_ptr<ProbeService> probes;
    // Rescans as one flight, and their progress.
    std::shared_ptr<Rescanner> rescanner;
    // TMDB identification: the key, the identification round, manual links
    // and the identified titles.
    std::shared_ptr<tmdb::Shelf> shelf;
    // Sidecars served as WebVTT, and the extracted embedded streams.
    std::shared_ptr<subs::Subtitles> subtitles;
    // Extraction of embedded text streams, paused while anybody streams.
    std::shared_ptr<subs::SubsQueue> subs_queue;
    // HLS plans and remux sessions.
    std::shared_ptr<hls::HomeHlsManager> hls;
    // Pairing codes, devices and their tokens.
    Devices devices;
    // Rate limits of the pairing routes.
    std::shared_ptr<DeviceLimiter> device_limiter;
    // The owner password and the owner page's sessions.
    Owner owner;
    // Limits on the owner's log-in attempts.
    std::shared_ptr<OwnerAccessGuard> owner_guard;
    // Bumped whenever pending pairing requests or devices change.
    std::shared_ptr<ChangeSignal> requests;
    // Content-Security-Policy of the owner page.
    std::string csp;
    // Start of serving, whole seconds since the epoch.
    std::time_t started_at = 0;
    uint16_t port = 0;
};

}  // namespace velta
