/*
 * Picks the segment plan for one source, preferring keyframe cuts and falling back to the uniform
 * grid. A usable probed duration wins over the one found in the container, and the result is a
 * failure when neither is usable or the chosen one is above the cap.
 */
#include <cmath>
#include <stdexcept>

#include "platform_media/keyframes.hpp"

namespace platform_media {

namespace {

bool usable(const std::optional<double>& d) {
    return d && std::isfinite(*d) && *d > 0;
}

PlanResult refuse(PlanFailure::Kind kind, double duration = 0) {
    return PlanResult{boost::system::in_place_error, PlanFailure{kind, DurationTooLong{duration}}};
}

}  // namespace

std::string PlanFailure::message() const {
    return kind == Kind::too_long ? too_long.message() : std::string("Media duration unknown");
}

// Boost's result calls this when value() is used on a failed PlanResult.
void throw_exception_from_error(const PlanFailure& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

Task<PlanResult> plan_for_file(std::optional<double> probe_duration, ByteSource& source,
                               std::chrono::milliseconds inspection_limit) {
    std::optional<double> duration;
    if (usable(probe_duration))
        duration = probe_duration;
    // Refused whatever the index says: no need to read it.
    if (duration && *duration > kMaxPlanDuration)
        co_return refuse(PlanFailure::Kind::too_long, *duration);

    auto inspection = co_await inspect_container_keyframes(source, inspection_limit);
    if (!duration && inspection && usable(inspection->duration))
        duration = inspection->duration;
    if (!duration)
        co_return refuse(PlanFailure::Kind::unknown_duration);
    // Checked again because the duration may have just come from the container, and
    // uniform_plan_within_cap relies on its caller for the cap.
    if (*duration > kMaxPlanDuration)
        co_return refuse(PlanFailure::Kind::too_long, *duration);

    if (inspection) {
        if (auto plan = build_plan_from_keyframes(inspection->keyframes, *duration))
            co_return std::move(*plan);
    }
    co_return uniform_plan_within_cap(*duration);
}

}  // namespace platform_media
