/*
 * Reads the store first and, when that yields no probe, goes through a table of runs keyed by file
 * id, so a second request for the same file joins the probe_now already under way.
 */
#include "probe_service.hpp"

#include "probe.hpp"
#include "probe_queue.hpp"
#include "single_flight.hpp"

#include <utility>

namespace velta {

ProbeService::ProbeService(Store store) : store_(std::move(store)) {}

Task<Result<std::optional<ProbeInfo>>> ProbeService::cached(const MediaFile& file) const {
    auto row = co_await probed(store_, file);
    if (!row)
        co_return fail(row.error());
    // A missing row is an empty optional, not an error, which is what lets info go on to probe.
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

    // The job owns copies of its arguments and a share of the service, because it can outlive the
    // caller that started it.
    ProbeRuns::Job job = [self = shared_from_this(), file, ffprobe] {
        return self->probe_now(file, ffprobe);
    };
    co_return co_await probing_.run(file.id, std::move(job), "probe aborted");
}

size_t ProbeService::probe_waiters(std::string_view id) const {
    return probing_.waiters(id);
}

Task<Result<ProbeInfo>> ProbeService::probe_now(MediaFile file, std::filesystem::path ffprobe) {
    co_return co_await probe_and_keep(store_, ffprobe, file, abs_path(file));
}

}  // namespace velta
