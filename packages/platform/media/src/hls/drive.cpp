/*
 * Waits until a remux session has produced an artifact or it is clear that it will not come in
 * time. Each round reads the progress counter, checks the store first, then the reasons to give
 * up, and sleeps until the counter changes or the deadline passes. A worker that exited without
 * the artifact gives 502, the other refusals 503.
 */
#include "platform_media/artifact_wait.hpp"

#include <utility>

namespace platform_media {

namespace {

ArtifactResult refuse(int status, std::string message) {
    return {boost::system::in_place_error, HlsError{status, std::move(message)}};
}

}  // namespace

std::string artifact_label(const Artifact& artifact) {
    if (artifact.kind == Artifact::Kind::init)
        return "HLS remux failed before init segment";
    return "HLS remux failed to produce " + segment_name(artifact.index);
}

// The session is taken by value, so the coroutine keeps it alive across its waits.
Task<ArtifactResult> wait_for_artifact(std::shared_ptr<RemuxSession> session, Artifact artifact,
                                       std::optional<std::uint64_t> generation,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::string label) {
    const auto progress = session->progress_watch();
    for (;;) {
        // Read first: whatever changes after this wakes the wait below.
        const auto seen = progress->value();
        if (auto bytes = session->store().get_artifact(artifact))
            co_return bytes;
        if (session->stopped())
            co_return refuse(503, "HLS session stopped");
        const std::uint64_t current = session->generation();
        if (generation && *generation != current) {
            // The artifact may have been stored since the first lookup, and stored bytes win over
            // a refusal.
            if (auto bytes = session->store().get_artifact(artifact))
                co_return bytes;
            co_return refuse(503, "HLS request superseded by seek");
        }
        const auto worker = session->worker();
        // Only the exit of a worker from the awaited generation counts; without a requested
        // generation that is the current one.
        if (worker && worker->generation() == generation.value_or(current) &&
            worker->snapshot().exited) {
            // The worker may have stored the artifact just before exiting, after the first lookup.
            if (auto bytes = session->store().get_artifact(artifact))
                co_return bytes;
            const auto summary = worker->stderr_summary();
            co_return refuse(502, summary.empty() ? label : label + ": " + summary);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            auto summary = worker ? worker->stderr_summary() : std::string();
            if (summary.empty())
                summary = "timeout";
            co_return refuse(503, label + ": still buffering (" + summary + ")");
        }
        co_await progress->wait_change(seen, deadline);
    }
}

}  // namespace platform_media
