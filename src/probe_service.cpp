#include "probe_service.hpp"

#include "probe.hpp"
#include "probe_queue.hpp"
#include "single_flight.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

namespace velta {

// One running probe of a file.
struct ProbeService::Flight : SharedRun<ProbeInfo> {};

ProbeService::ProbeService(Store store) : store_(std::move(store)) {}

Task<Result<std::optional<ProbeInfo>>> ProbeService::cached(const MediaFile& file) const {
    auto row = co_await probed(store_, file);
    if (!row)
        co_return fail(row.error());
    if (!*row)
        co_return std::optional<ProbeInfo>();
    co_return read_stored_probe(**row);
}

Task<Result<ProbeInfo>> ProbeService::info(const MediaFile& file,
                                           const std::filesystem::path& ffprobe) {
    auto stored = co_await cached(file);
    if (!stored)
        co_return fail(stored.error());
    if (*stored)
        co_return std::move(**stored);

    std::shared_ptr<Flight> flight;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        auto& slot = probing_[file.id];
        if (!slot) {
            slot = std::make_shared<Flight>();
            start = true;
        }
        flight = slot;
    }
    if (start) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, run_probe(flight, file, ffprobe), asio::detached);
    }
    co_return co_await flight->result();
}

size_t ProbeService::probe_waiters(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = probing_.find(std::string(id));
    return it == probing_.end() ? 0 : it->second->waiters();
}

Task<void> ProbeService::run_probe(std::shared_ptr<Flight> flight, MediaFile file,
                                   std::filesystem::path ffprobe) {
    auto self = shared_from_this();
    Result<ProbeInfo> result = fail(std::string("probe aborted"));
    try {
        result = co_await probe_and_keep(store_, ffprobe, file, abs_path(file));
    } catch (const std::exception& e) {
        result = fail(std::string("probe aborted: ") + e.what());
    }
    {
        std::lock_guard lock(mutex_);
        probing_.erase(file.id);
    }
    flight->finish(std::move(result));
}

}  // namespace velta
