// Cuts a worker's fragmented-MP4 output into the segments of the session's
// plan: reads boxes (ftyp and moov make the init segment; each moof with its
// mdat is one fragment), renumbers fragments, places them by their video
// decode time, fills skipped segments with empty fragments and waits for
// demand before running ahead. Reads from any async byte source: the child's
// standard output, or a buffer in tests.
#pragma once

#include "platform_media/process.hpp"
#include "platform_media/remux_session.hpp"
#include "platform_media/segment_plan.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform_media {

// The largest box the slicer accepts.
inline constexpr std::uint64_t kMaxMp4BoxBytes = 96ull * 1024 * 1024;
// With this much stored, the worker waits for demand beyond 2 segments ahead.
inline constexpr std::uint64_t kBackPressureBytes = 64ull * 1024 * 1024;

class AsyncByteReader {
  public:
    virtual ~AsyncByteReader() = default;
    // The next bytes (at most `max_bytes`); nothing at the end of the stream.
    virtual Task<std::optional<std::string>> read_some(std::size_t max_bytes) = 0;
};

// A bad box header, told in `message`.
struct SliceError {
    std::string message;
};
[[noreturn]] void throw_exception_from_error(const SliceError& e, const boost::source_location&);

template <class T>
using SliceResult = boost::system::result<T, SliceError>;

struct Mp4BoxRead {
    std::string type;
    std::string bytes;  // header and body; empty for a box that was skipped
};

// Reads boxes one after another through a 256 KiB buffer. Header rules:
// size 0 runs to the end of the output, size 1 takes the 64-bit size that
// follows (at least 16), any other size must be at least 8; nothing above
// 96 MiB.
class Mp4BoxReader {
  public:
    explicit Mp4BoxReader(AsyncByteReader& source);

    // The next box, its bytes kept when `keep(type)` holds and skipped
    // otherwise; nothing at the end of the output (a box cut short by the
    // end counts as the end).
    Task<SliceResult<std::optional<Mp4BoxRead>>> next(bool (*keep)(std::string_view type));

  private:
    // Makes `n` unread bytes available; false at the end of the output.
    Task<bool> fill(std::size_t n);
    void consume(std::size_t n, std::string* into);

    AsyncByteReader& source_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

// For the last span: the open segment holds 96 MiB or more, or the media
// reaches 2 s past the span's end (a span shorter than 1 s counts as 1 s).
bool is_final_segment_overrun(const SegmentSpan& span, std::uint64_t segment_bytes,
                              double fragment_time);

// The slicer's side of one worker: what it stores, what it records on the
// worker, and whether it still belongs to the session.
class SlicerState {
  public:
    SlicerState(std::weak_ptr<RemuxSession> session, std::shared_ptr<Fmp4Worker> worker);

    // The session is gone or stopped, or its generation moved past the worker's.
    bool is_superseded() const;
    // Reads the video track from `moov` (a whole box) and stores the init
    // segment (ftyp and moov) unless one is stored.
    SliceResult<void> handle_moov(std::string moov);
    void add_to_init(const std::string& box) { init_ += box; }
    bool has_track() const { return timescale_ != 0; }
    std::uint32_t track_id() const { return track_id_; }
    std::uint32_t timescale() const { return timescale_; }

    // Stores segment `index` (empty bytes become an empty fragment), records
    // it as the worker's last committed one and signals progress.
    void commit_segment(std::uint64_t index, std::string bytes);
    void write_empty_gap(std::uint64_t index);
    // After a normal end: empty fragments for the planned segments after the
    // last one that got media. The input has nothing more for them: without
    // them a player would restart ffmpeg for each, which can only repeat the
    // last keyframe's media (a file whose keyframes are far apart, a file
    // shorter than its stated duration). The store keeps those in its window.
    void pad_trailing_empty_segments();
    void mark_exited();

    // Waits until segment `next` is within the segments-ahead limit of the
    // requested one (and, past 2 ahead, the store is below 64 MiB); false
    // once superseded.
    Task<bool> wait_for_demand(std::uint64_t next);

    std::uint32_t next_sequence();
    const SegmentPlan& plan() const { return *plan_; }
    Fmp4Worker& worker() { return *worker_; }

  private:
    std::weak_ptr<RemuxSession> session_;
    std::shared_ptr<Fmp4Worker> worker_;
    SharedPlan plan_;
    std::shared_ptr<Watch> progress_;
    std::string init_;
    std::uint32_t track_id_ = 0;
    std::uint32_t timescale_ = 0;
};

// The slicer task of one worker: reads `source` to its end (or until the
// worker is superseded or its output is bad), then waits at most 30 s for the
// child to exit, pads after a normal end and marks the worker exited.
Task<void> run_slicer(std::weak_ptr<RemuxSession> session, std::shared_ptr<Fmp4Worker> worker,
                      std::shared_ptr<AsyncByteReader> source);

}  // namespace platform_media
