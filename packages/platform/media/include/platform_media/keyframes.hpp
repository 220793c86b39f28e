// Keyframe times and duration of a Matroska/WebM or MP4/MOV file, read from
// the container's own index (Matroska Cues, the MP4 sync-sample table) with a
// few small byte-range reads, never the whole file. The parsers are pure
// functions over byte buffers: every size is checked, so corrupt input never
// reads outside its buffer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform_media/process.hpp"
#include "platform_media/segment_plan.hpp"

namespace platform_media {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The largest range one FileByteSource read serves.
inline constexpr std::uint64_t kMaxRangeRead = 16 * 1024 * 1024;

// A reader of inclusive byte ranges of one file of known size.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The length of the whole file.
    virtual std::uint64_t size() const = 0;
    // Bytes `start` … `end_inclusive` (fewer at the end of the file, none
    // from its end on); nothing when the read fails. Time limits on a read
    // work by cancelling it: an implementation that ignores cancellation is
    // bounded only by its own speed.
    virtual Task<std::optional<Bytes>> read_range(std::uint64_t start,
                                                  std::uint64_t end_inclusive) = 0;
};

// Reads a file on a blocking executor (for example a thread pool's); the
// awaiting coroutine resumes on its own executor. A request larger than
// kMaxRangeRead (or with its end before its start) yields nothing; a start at
// or past `size` an empty buffer. A cancelled read completes at once with
// nothing; the blocking job finishes on its own and its bytes are dropped.
class FileByteSource final : public ByteSource {
  public:
    FileByteSource(std::filesystem::path path, std::uint64_t size,
                   boost::asio::any_io_executor blocking);

    std::uint64_t size() const override { return size_; }
    Task<std::optional<Bytes>> read_range(std::uint64_t start,
                                          std::uint64_t end_inclusive) override;

  private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    boost::asio::any_io_executor blocking_;
};

// `source.read_range` raced against a timer on the caller's executor: nothing
// when `limit` passes first, or when the read throws.
Task<std::optional<Bytes>> read_range_within(ByteSource& source, std::uint64_t start,
                                             std::uint64_t end_inclusive,
                                             std::chrono::milliseconds limit);

struct KeyframeInspection {
    std::vector<double> keyframes;   // seconds, in index order (not necessarily sorted)
    std::optional<double> duration;  // seconds
};

// The keyframe index and duration of the file behind `source`, or nothing
// (unknown container, unreadable index, `time_limit` passed). Never throws.
Task<std::optional<KeyframeInspection>> inspect_container_keyframes(
    ByteSource& source, std::chrono::milliseconds time_limit);

// --- EBML / Matroska ---------------------------------------------------------

inline constexpr std::uint32_t kEbmlHeaderId = 0x1A45DFA3;
inline constexpr std::uint32_t kMkvSegmentId = 0x18538067;
inline constexpr std::uint32_t kMkvSeekHeadId = 0x114D9B74;
inline constexpr std::uint32_t kMkvInfoId = 0x1549A966;
inline constexpr std::uint32_t kMkvTracksId = 0x1654AE6B;
inline constexpr std::uint32_t kMkvCuesId = 0x1C53BB6B;
inline constexpr std::uint32_t kMkvClusterId = 0x1F43B675;

struct EbmlElem {
    std::size_t header_len = 0;  // ID and size bytes
    std::uint32_t id = 0;        // with its length-marker bits
    std::uint64_t size = 0;      // body length, without the length marker
    bool size_known = true;      // false when every value bit of the size is 1

    friend bool operator==(const EbmlElem&, const EbmlElem&) = default;
};

// The element header at `pos`; nothing when it is malformed or runs out.
std::optional<EbmlElem> read_ebml_elem(ByteView bytes, std::size_t pos);

// The body of the element at the start of `bytes` when its ID is `id`,
// clipped to the buffer (the rest of the buffer for an unknown size).
std::optional<ByteView> read_ebml_body(ByteView bytes, std::uint32_t id);

// Positions (relative to the Segment's data start) named by SeekHeads.
struct MkvSeekPositions {
    std::optional<std::uint64_t> info;
    std::optional<std::uint64_t> tracks;
    std::optional<std::uint64_t> cues;
    std::vector<std::uint64_t> seek_heads;  // nested SeekHeads, in order met
};

// Adds the entries of one SeekHead body: the first Info, Tracks and Cues
// positions met win; every SeekHead position is appended.
void parse_mkv_seek_head(ByteView body, MkvSeekPositions& into);

struct MkvInfo {
    std::optional<std::uint64_t> timecode_scale;  // nanoseconds per tick, non-zero
    std::optional<double> duration;               // ticks, positive and finite
};

MkvInfo parse_mkv_info(ByteView body);

// The TrackNumber of the first video TrackEntry of a Tracks body.
std::optional<std::uint64_t> parse_mkv_video_track(ByteView body);

struct MkvCuePoint {
    std::uint64_t time = 0;             // ticks
    std::vector<std::uint64_t> tracks;  // CueTrack of every CueTrackPositions

    friend bool operator==(const MkvCuePoint&, const MkvCuePoint&) = default;
};

// The cue points of a Cues body that carry a CueTime, in order.
std::vector<MkvCuePoint> parse_mkv_cues_body(ByteView body);

// The first Cues element in `tail` (the end of a file) with a known size of 1
// byte to 4 MiB that fits the buffer and holds at least one cue point.
// Nothing once the candidates tried hold 8 MiB of bodies between them: a
// crafted tail of nested candidates would otherwise cost quadratic time.
std::optional<std::vector<MkvCuePoint>> find_mkv_cues_in_tail(ByteView tail);

// What the first bytes of a Matroska file tell.
struct MkvHead {
    std::uint64_t segment_data_start = 0;  // file offset; base of seek positions
    MkvSeekPositions seeks;
    std::vector<std::uint64_t> seek_heads_read;  // positions of SeekHeads parsed from the head
    MkvInfo info;
    std::optional<std::uint64_t> video_track;
    bool tracks_read = false;
    std::optional<std::vector<MkvCuePoint>> cues;
};

// Walks the head of a file: an EBML header first, then top-level elements up
// to the Segment, then the Segment's children that fit in `head` until the
// first Cluster. Nothing without an EBML header or a Segment.
std::optional<MkvHead> scan_mkv_head(ByteView head);

// The cue points of the Cues element at file offset `position`: a 16-byte
// header read, then the body (at most 4 MiB of it), within 0.9 s.
Task<std::optional<std::vector<MkvCuePoint>>> fetch_mkv_cues_at(ByteSource& source,
                                                                std::uint64_t position);

// --- MP4 ---------------------------------------------------------------------

struct Mp4BoxHeader {
    std::uint64_t size = 0;      // header and body
    std::string type;            // four characters
    std::size_t header_len = 0;  // 8, or 16 with a 64-bit size
};

// The box header at `pos`: size 0 (to the end of the file) and sizes smaller
// than the header are refused.
std::optional<Mp4BoxHeader> read_mp4_box_header(ByteView bytes, std::size_t pos);

// True when the first box is ftyp, moov, mdat, free, skip or wide.
bool looks_like_mp4(ByteView head);

// Duration (mvhd) and keyframe times (stss over stts) of the first video
// track of a moov body. No stss: no keyframes (every sample is one). Nothing
// when stts or stss do not hold the entries they declare.
std::optional<KeyframeInspection> parse_mp4_moov(ByteView moov_body);

// --- Plan for a file ---------------------------------------------------------

struct PlanFailure {
    enum class Kind {
        unknown_duration,  // neither the probe nor the container gave one
        too_long,          // above kMaxPlanDuration; see `too_long`
    };
    Kind kind = Kind::unknown_duration;
    DurationTooLong too_long;

    // "Media duration unknown", or the DurationTooLong message.
    std::string message() const;
};

[[noreturn]] void throw_exception_from_error(const PlanFailure& e, const boost::source_location&);

using PlanResult = boost::system::result<SegmentPlan, PlanFailure>;

// The segment plan of a file: cut at the keyframes its index gives when that
// works, uniform otherwise. The duration is `probe_duration` when positive and
// finite, else the container's. The inspection gets `inspection_limit`.
Task<PlanResult> plan_for_file(std::optional<double> probe_duration, ByteSource& source,
                               std::chrono::milliseconds inspection_limit);

}  // namespace platform_media
