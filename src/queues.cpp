/*
 * Builds the probe queue and links it in a chain: an index reload kicks probing, and probing is
 * handed the kick for subtitle extraction.
 */
#include "queues.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "app_state.hpp"
#include "probe_queue.hpp"

namespace velta {
namespace {

// Holds the subtitle service for as long as the tidying runs.
Task<void> tidy_caches(std::shared_ptr<subs::Subtitles> subtitles,
                       std::shared_ptr<const std::vector<MediaFile>> files) {
    co_await subtitles->tidy(std::move(files));
}

}  // namespace

Queues wire_queues(asio::any_io_executor ex, const AppState& state) {
    Queues queues;
    FilesSnapshot files = [index = state.index] { return index->files(); };
    // The listeners hold rounds, not queues: the queues hold the index.
    std::function<void()> kick_extraction;
    // Without an extraction queue the function stays empty, and the probe queue is started with
    // that empty function.
    if (state.subs_queue)
        kick_extraction = [round = state.subs_queue->round()] { round.kick(); };
    queues.probe = ProbeQueue::start(ex, state.store, std::move(files), state.config.ffprobe,
                                     std::move(kick_extraction));
    RoundHandle round = queues.probe->round();
    state.index->on_reload([round] { round.kick(); });
    if (state.subtitles) {
        // The index keeps this listener, so a shared pointer to the index in it would be a cycle
        // that keeps the index alive. Once either object is gone, the lock below yields null and
        // the reload tidies nothing.
        std::weak_ptr<FileIndex> index = state.index;
        std::weak_ptr<subs::Subtitles> subtitles = state.subtitles;
        state.index->on_reload([ex, index, subtitles] {
            auto idx = index.lock();
            auto subs = subtitles.lock();
            if (idx && subs)
                asio::co_spawn(ex, tidy_caches(std::move(subs), idx->files()), asio::detached);
        });
    }
    return queues;
}

}  // namespace velta
