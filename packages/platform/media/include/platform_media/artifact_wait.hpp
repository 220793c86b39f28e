// How a request gets an init segment or media segment from a remux session:
// at once when stored, else after waiting on the session's progress until a
// deadline, with the answers for a stopped session, a seek that superseded
// the request, a worker that failed and production that is too slow.
#pragma once

#include "platform_media/process.hpp"
#include "platform_media/remux_session.hpp"
#include "platform_media/segment_store.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform_media {

// An answer other than the bytes: 503 (stopped, superseded, still buffering)
// or 502 (the worker ended without producing them).
struct HlsError {
    int status = 0;
    std::string message;
};

struct HlsException : std::runtime_error {
    HlsError error;
    explicit HlsException(HlsError e) : std::runtime_error(e.message), error(std::move(e)) {}
};
[[noreturn]] inline void throw_exception_from_error(const HlsError& e,
                                                    const boost::source_location&) {
    throw HlsException(e);
}

using ArtifactResult = boost::system::result<SegmentBytes, HlsError>;

// "HLS remux failed before init segment", or
// "HLS remux failed to produce seg-00042.m4s".
std::string artifact_label(const Artifact& artifact);

// Waits for `artifact` until `deadline`. With `generation`, a session that
// has moved to another generation (a seek) answers 503 "HLS request
// superseded by seek" unless the artifact is stored by then. Failures carry
// `label` and the worker's standard-error summary.
Task<ArtifactResult> wait_for_artifact(std::shared_ptr<RemuxSession> session, Artifact artifact,
                                       std::optional<std::uint64_t> generation,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::string label);

}  // namespace platform_media
