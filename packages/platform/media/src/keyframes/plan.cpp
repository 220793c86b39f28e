/*
 * Splits a media duration into consecutive spans, either on a fixed grid or at keyframe times, and
 * maps timestamps and file names back to span numbers. Both builders append through push_span and
 * close with push_tail, so spans start at 0, ascend and are numbered by position. The keyframe
 * builder returns nothing when its input gives no acceptable plan, while the uniform one needs
 * only a duration.
 */
#include "platform_media/segment_plan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <system_error>

namespace platform_media {
namespace {

constexpr double kFirstTarget = 1.0;
constexpr double kLaterTarget = 4.0;
// A uniform plan cuts its 1-second first span only from this duration on.
constexpr double kFirstSpanFrom = 1.8;
// Cuts never leave less than this before the end.
constexpr double kEndGap = 0.8;
// A remainder above this becomes its own span, never shorter than kTailFloor.
constexpr double kTailMin = 0.01;
constexpr double kTailFloor = 0.05;
constexpr double kMinKeyframe = 0.05;
constexpr double kKeyframeMerge = 0.01;
constexpr double kMinKeyframePlanDuration = 0.5;
constexpr std::size_t kMaxKeyframeSpans = 43'202;
// Players stall on long segments, so a keyframe plan of anything but a short
// clip with a span above this falls back to the uniform plan.
constexpr double kLongSpanCheckFrom = 30.0;
constexpr double kMaxKeyframeSpan = 25.0;
constexpr double kPtsTolerance = 0.15;

// Shortest text that reads back as the same double, never with an exponent.
std::string plain_float(double value) {
    char buf[400];  // the longest fixed rendering of a finite double fits
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (r.ec != std::errc())
        return "?";
    return std::string(buf, r.ptr);
}

void push_span(SegmentPlan& plan, double start, double duration) {
    plan.spans.push_back({plan.spans.size(), start, duration});
}

// `duration` is the end of the whole media, not the tail's length. A plan without spans gets one
// here regardless, so no builder returns an empty plan.
void push_tail(SegmentPlan& plan, double start, double duration) {
    const double tail = duration - start;
    if (tail > kTailMin || plan.spans.empty())
        push_span(plan, start, std::max(tail, kTailFloor));
}

double longest_span(const SegmentPlan& plan) {
    double longest = 0;
    for (const SegmentSpan& s : plan.spans)
        longest = std::max(longest, s.duration);
    return longest;
}

// Rounds up so that no span exceeds the target: 4.0 gives 4, 4.5 gives 5, and anything up to 1
// gives 1.
std::uint64_t target_duration_of(double longest) {
    const double up = std::ceil(longest);
    return up > 1.0 ? static_cast<std::uint64_t>(up) : 1;
}

}  // namespace

std::string DurationTooLong::message() const {
    return "media duration " + plain_float(duration) + " s is above the " +
           plain_float(kMaxPlanDuration / 3600.0) + " h limit";
}

// Only a finite duration above the cap is refused; NaN and infinity pass on and end as a 1-second
// plan. `refused` may be null and is written only on refusal.
std::optional<SegmentPlan> build_uniform_plan(double duration, DurationTooLong* refused) {
    if (std::isfinite(duration) && duration > kMaxPlanDuration) {
        if (refused != nullptr)
            *refused = DurationTooLong{duration};
        return std::nullopt;
    }
    return uniform_plan_within_cap(duration);
}

// The caller must have checked the cap, as nothing here does. With 9.5 s the spans last 1, 4 and
// 4.5: a cut at 9 would leave only 0.5 before the end, so the tail absorbs it and the target
// becomes 5.
SegmentPlan uniform_plan_within_cap(double duration) {
    const double d = (duration > 0 && std::isfinite(duration)) ? std::max(duration, 1.0) : 1.0;
    SegmentPlan plan;
    double cursor = 0;
    if (d >= kFirstSpanFrom) {
        push_span(plan, 0, kFirstTarget);
        cursor = kFirstTarget;
    }
    while (cursor + kLaterTarget + kEndGap <= d) {
        push_span(plan, cursor, kLaterTarget);
        cursor += kLaterTarget;
    }
    push_tail(plan, cursor, d);
    plan.duration = d;
    plan.target_duration = target_duration_of(longest_span(plan));
    plan.keyframe_aligned = false;
    return plan;
}

// Cuts at the first keyframe at least 1 s in, then at the first one 4 s or more past the previous
// cut. Keyframes at 0, 2, 4, 6 and 8 in a 10 s file give spans 0-2, 2-6 and 6-10.
std::optional<SegmentPlan> build_plan_from_keyframes(std::span<const double> keyframes,
                                                     double duration) {
    const double d = duration;
    if (keyframes.empty() || !std::isfinite(d) || d <= kMinKeyframePlanDuration ||
        d > kMaxPlanDuration)
        return std::nullopt;

    std::vector<double> cuts;
    cuts.reserve(keyframes.size());
    // Time 0 is already the first start, and a cut near the end would leave a sliver. Dropping NaN
    // also keeps the sort's ordering valid.
    std::copy_if(keyframes.begin(), keyframes.end(), std::back_inserter(cuts),
                 [d](double t) { return std::isfinite(t) && t > kMinKeyframe && t < d - kEndGap; });
    std::sort(cuts.begin(), cuts.end());
    // Each kept time swallows the ones that follow it within the merge gap.
    cuts.erase(std::unique(cuts.begin(), cuts.end(),
                           [](double kept, double next) { return next - kept < kKeyframeMerge; }),
               cuts.end());

    SegmentPlan plan;
    double start = 0;
    for (double t : cuts) {
        const double target = plan.spans.empty() ? kFirstTarget : kLaterTarget;
        if (t - start >= target) {
            push_span(plan, start, t - start);
            start = t;
        }
    }
    push_tail(plan, start, d);

    const double longest = longest_span(plan);
    if (plan.spans.size() > kMaxKeyframeSpans ||
        (d > kLongSpanCheckFrom && longest > kMaxKeyframeSpan))
        return std::nullopt;
    plan.duration = d;
    plan.target_duration = target_duration_of(longest);
    plan.keyframe_aligned = true;
    return plan;
}

// Finds the last span starting at or before `t` plus the tolerance, by binary search over
// ascending starts. With starts 0, 1 and 5, time 4.9 maps to span 2 but 4.8 to span 1. Times past
// the end give the last span, negative ones the first.
std::uint64_t segment_for_pts(const SegmentPlan& plan, double t) {
    if (plan.spans.empty())
        return 0;
    const double probe = std::isfinite(t) ? t + kPtsTolerance : kPtsTolerance;
    const auto after =
        std::upper_bound(plan.spans.begin(), plan.spans.end(), probe,
                         [](double value, const SegmentSpan& span) { return value < span.start; });
    const auto count = static_cast<std::uint64_t>(after - plan.spans.begin());
    return count == 0 ? 0 : count - 1;
}

std::uint64_t estimate_bandwidth(std::optional<std::uint64_t> file_size,
                                 std::optional<double> duration) {
    constexpr std::uint64_t kUnknown = 8'000'000;
    constexpr double kMin = 500'000;
    constexpr double kMax = 120'000'000;
    // Container overhead and bitrate peaks above the average.
    constexpr double kHeadroom = 1.15;
    if (!file_size || !duration || *file_size == 0 || !(*duration > 0) || !std::isfinite(*duration))
        return kUnknown;
    // Average bits per second plus headroom: 100,000,000 bytes over 100 s give 9,200,000. Clamping
    // before the cast keeps the value in integer range.
    const double bits = static_cast<double>(*file_size) * 8.0 / *duration * kHeadroom;
    return static_cast<std::uint64_t>(std::round(std::clamp(bits, kMin, kMax)));
}

std::optional<std::uint64_t> parse_segment_number(std::string_view name) {
    constexpr std::string_view kPrefix = "seg-";
    constexpr std::string_view kSuffix = ".m4s";
    // The length test demands at least one character between prefix and suffix.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix))
        return std::nullopt;
    const std::string_view digits =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits fails here instead of wrapping.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// Five digits is a minimum width: 7 becomes seg-00007.m4s, and longer numbers keep all their
// digits. Even 20 digits fit the buffer.
std::string segment_name(std::uint64_t index) {
    char buf[32];
    const int n =
        std::snprintf(buf, sizeof buf, "seg-%05llu.m4s", static_cast<unsigned long long>(index));
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace platform_media
