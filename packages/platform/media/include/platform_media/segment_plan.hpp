// How a file's timeline is cut into HLS segments before any media exists: at
// video keyframes when the container's index was read, uniformly otherwise.
// Also the playlists (RFC 8216) and the segment file names. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform_media {

struct SegmentSpan {
    std::uint64_t index = 0;  // 0-based, equal to its position in the plan
    double start = 0;         // seconds
    double duration = 0;      // seconds

    friend bool operator==(const SegmentSpan&, const SegmentSpan&) = default;
};

// Contiguous spans: each start is the previous start plus its duration.
// Immutable once built; shared between the plan cache and remux sessions.
struct SegmentPlan {
    std::vector<SegmentSpan> spans;
    double duration = 0;                // seconds
    std::uint64_t target_duration = 1;  // ceiling of the longest span, at least 1
    bool keyframe_aligned = false;
};

using SharedPlan = std::shared_ptr<const SegmentPlan>;

inline constexpr double kMaxPlanDuration = 172'800.0;  // 48 h

// A duration above kMaxPlanDuration; `message()` is
// "media duration <d> s is above the 48 h limit".
struct DurationTooLong {
    double duration = 0;
    std::string message() const;
};

// The uniform plan, refused above 48 hours (a finite duration only).
std::optional<SegmentPlan> build_uniform_plan(double duration, DurationTooLong* refused = nullptr);
// The uniform plan without the 48-hour check.
SegmentPlan uniform_plan_within_cap(double duration);
// A plan cut at the given keyframe times; nothing when they cannot make one
// (no keyframes, a duration out of range, too many or too long spans).
std::optional<SegmentPlan> build_plan_from_keyframes(std::span<const double> keyframes,
                                                     double duration);

// The span holding time `t` (seconds), with 0.15 s of tolerance before a start.
std::uint64_t segment_for_pts(const SegmentPlan& plan, double t);

// The VOD media playlist; every URI gets "?" + `query` when one is given.
std::string render_vod_playlist(const SegmentPlan& plan, std::optional<std::string_view> query);

// Bits per second for the master playlist, from the file size and duration.
std::uint64_t estimate_bandwidth(std::optional<std::uint64_t> file_size,
                                 std::optional<double> duration);

struct MasterAttrs {
    std::uint64_t bandwidth = 0;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> frame_rate;
    std::optional<std::string> video_range;  // "SDR", "PQ", "HLG"
    std::optional<std::string> codecs;
};

std::string build_master_playlist(std::string_view stream_uri, const MasterAttrs& attrs);

// "seg-00012.m4s" -> 12; nothing for any other name.
std::optional<std::uint64_t> parse_segment_number(std::string_view name);
// The name of segment `index`: "seg-" + at least 5 digits + ".m4s".
std::string segment_name(std::uint64_t index);

// Inserts into a plan map holding at most `bound` plans: a new key in a full
// map first removes one existing entry.
template <class Map>
void insert_bounded_plan(Map& map, const typename Map::key_type& key,
                         typename Map::mapped_type value, std::size_t bound) {
    if (map.find(key) == map.end() && !map.empty() && map.size() >= bound)
        map.erase(map.begin());
    map.insert_or_assign(key, std::move(value));
}

}  // namespace platform_media
