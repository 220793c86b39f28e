/*
 * Reads a worker's fragmented MP4 output box by box and files it into the session's store as an
 * init part and numbered segments that follow the plan. Each moof is joined to its mdat, placed by
 * its video time and added to the open segment, which is committed when the next span begins.
 * Between segments the slicer waits until requests come close enough, which in turn holds the
 * child back. The session is held weakly and its generation is checked again at each commit, so a
 * replaced worker stores nothing more. At the end the child is awaited, missing tail segments may
 * be filled, and the worker is marked as exited.
 */
#include "platform_media/fmp4_slicer.hpp"

#include "platform_media/fmp4.hpp"
#include "platform_media/on_strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

namespace platform_media {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// A fragment starting this much before the first planned start of a seek is
// pre-roll: held, and kept only when the next fragment starts late.
constexpr double kPreRollHold = 0.2;
constexpr double kPreRollKeep = 0.35;
// A segment closes once its media reaches the next span's start minus this.
constexpr double kCloseSlack = 0.04;
constexpr auto kDemandRecheck = 200ms;
constexpr auto kExitWait = 30s;

bool box_used(std::string_view type) {
    return type == "ftyp" || type == "moov" || type == "moof" || type == "mdat";
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The body of the one box that `box` holds.
std::optional<std::span<const std::uint8_t>> body_of(const std::string& box) {
    auto children = mp4_box_children(bytes_of(box));
    if (children.empty())
        return std::nullopt;
    return children.front().body;
}

struct Timing {
    double start = 0;
    double end = 0;
};

std::optional<Timing> fragment_timing(const std::string& moof, std::uint32_t track_id,
                                      std::uint32_t timescale) {
    auto body = body_of(moof);
    if (!body)
        return std::nullopt;
    auto t = parse_moof_track_timing(*body, track_id);
    if (!t)
        return std::nullopt;
    const double scale = timescale;
    // Ticks become seconds: at a timescale of 90000, a decode time of 540000 and a duration of
    // 180000 give a start of 6.0 and an end of 8.0.
    const double start = static_cast<double>(t->base_decode_time) / scale;
    return Timing{start, start + static_cast<double>(t->duration) / scale};
}

// Numbers a fragment (a moof then its mdat) as it is placed, so that numbers
// rise in the order a player reads them, empty fragments included.
void renumber(SlicerState& st, std::string& fragment) {
    patch_moof_sequence_number({reinterpret_cast<std::uint8_t*>(fragment.data()), fragment.size()},
                               st.next_sequence());
}

// Cuts the output into segments; true at a normal end of output, false when
// superseded.
Task<SliceResult<bool>> slice_output(SlicerState& st, AsyncByteReader& source) {
    const SegmentPlan& plan = st.plan();
    if (plan.spans.empty())
        co_return SliceResult<bool>{boost::system::in_place_error,
                                    SliceError{"segment plan has no spans"}};
    const std::uint64_t last = plan.spans.size() - 1;
    // A start index past the plan falls back to the last span: with 10 spans, 12 becomes 9.
    const std::uint64_t first = std::min(st.worker().start_index(), last);
    const double planned_start = plan.spans[first].start;

    Mp4BoxReader boxes(source);
    std::uint64_t open_index = first;
    std::string open;
    // Set once a fragment has joined a segment; from then on nothing is treated as pre-roll.
    bool accepted = false;
    bool last_closed = false;
    std::optional<std::string> held;
    std::optional<std::string> moof;

    for (;;) {
        if (st.is_superseded())
            co_return false;
        auto box = co_await boxes.next(&box_used);
        if (!box)
            co_return SliceResult<bool>{boost::system::in_place_error, box.error()};
        if (!*box)
            break;
        Mp4BoxRead& b = **box;
        if (b.type == "ftyp") {
            // Kept until the moov arrives, since both together form the init part.
            if (!st.has_track())
                st.add_to_init(b.bytes);
            continue;
        }
        if (b.type == "moov") {
            if (!st.has_track()) {
                if (auto r = st.handle_moov(std::move(b.bytes)); !r)
                    co_return SliceResult<bool>{boost::system::in_place_error, r.error()};
            }
            continue;
        }
        if (b.type == "moof") {
            // Waits for the mdat that follows; another moof before it would take its place.
            moof = std::move(b.bytes);
            continue;
        }
        if (!moof)
            continue;  // an mdat outside a fragment
        if (!st.has_track())
            co_return SliceResult<bool>{boost::system::in_place_error,
                                        SliceError{"MP4 fragment before moov"}};

        std::string fragment = std::move(*moof);
        moof.reset();
        const auto timing = fragment_timing(fragment, st.track_id(), st.timescale());
        fragment += b.bytes;
        // Reading goes on although nothing is kept, so that the child does not block on a full
        // pipe and can exit by itself.
        if (last_closed)
            continue;  // the last segment is complete: the rest overruns the plan
        // Without a video time there is nothing to choose a segment by, so the fragment joins the
        // open one.
        if (!timing) {
            renumber(st, fragment);
            open += fragment;
            accepted = true;
            continue;
        }

        // With a planned start of 12.0, a fragment at 10.0 is held, being before 11.8, and a later
        // one that is also early replaces it. If the next starts at 12.1 the held one is dropped;
        // at 12.5, past 12.35, it opens the segment.
        if (first > 0 && !accepted && timing->start < planned_start - kPreRollHold) {
            held = std::move(fragment);
            continue;
        }
        if (held) {
            // Starting late, the first segment begins at the keyframe before
            // the seek point instead.
            if (timing->start > planned_start + kPreRollKeep) {
                open = std::move(*held);
                renumber(st, open);
            }
            held.reset();
        }

        // The target never goes back: a fragment timed into segment 2 while 3 is open stays in 3.
        // Times past the plan land in the last segment.
        const std::uint64_t target =
            std::min(std::max(open_index, segment_for_pts(plan, timing->start)), last);
        if (target > open_index) {
            st.commit_segment(open_index, std::move(open));
            open.clear();
            // With 3 open and a fragment that belongs to 6, segment 3 is committed, 4 and 5 get
            // empty fillers, and 6 becomes the open one. Each step waits for demand, so a long gap
            // does not run ahead of the player.
            for (std::uint64_t i = open_index + 1; i < target; ++i) {
                if (!co_await st.wait_for_demand(i))
                    co_return false;
                st.write_empty_gap(i);
            }
            if (!co_await st.wait_for_demand(target))
                co_return false;
            open_index = target;
        }
        renumber(st, fragment);
        open += fragment;
        accepted = true;

        if (open_index < last) {
            // If the next span starts at 12.0, a fragment ending at 11.97 closes the segment,
            // while one ending at 11.95 leaves it open for more.
            if (timing->end >= plan.spans[open_index + 1].start - kCloseSlack) {
                st.commit_segment(open_index, std::move(open));
                open.clear();
                if (!co_await st.wait_for_demand(open_index + 1))
                    co_return false;
                ++open_index;
            }
        } else if (is_final_segment_overrun(plan.spans[last], open.size(), timing->end)) {
            st.commit_segment(last, std::move(open));
            open.clear();
            last_closed = true;
        }
    }
    if (held && !accepted) {
        // The output ended inside the keyframe interval before the seek point.
        open = std::move(*held);
        renumber(st, open);
    }
    // What is left becomes the last segment of this run. After a close on a boundary `open` is
    // empty, so no filler is written here.
    if (!open.empty() && !st.is_superseded())
        st.commit_segment(open_index, std::move(open));
    co_return true;
}

// The child's exit status, killing it when it has not exited within `limit`.
Task<ExitStatus> race_exit(Child& child, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever wait ends first cancels the other. The timer reports through a tuple, so its
    // cancellation does not throw.
    auto first = co_await (child.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0)
        co_return std::get<0>(first);
    child.kill();
    // The killed child still has to be waited for to collect its status.
    co_return co_await child.wait();
}

Task<ExitStatus> wait_for_exit(Child& child, std::chrono::steady_clock::duration limit) {
    co_return co_await on_strand(race_exit(child, limit));
}

}  // namespace

// Tells when the last segment must close, as no next span bounds it. For a span at 54.0 lasting
// 6.0 the limit is 62.0; a duration of 0.4 counts as 1.0 and gives 57.0. Reaching the size cap
// closes it at any time.
bool is_final_segment_overrun(const SegmentSpan& span, std::uint64_t segment_bytes,
                              double fragment_time) {
    return segment_bytes >= kMaxMp4BoxBytes ||
           fragment_time >= span.start + std::max(span.duration, 1.0) + 2.0;
}

SlicerState::SlicerState(std::weak_ptr<RemuxSession> session, std::shared_ptr<Fmp4Worker> worker)
    : session_(std::move(session)), worker_(std::move(worker)) {
    if (auto s = session_.lock()) {
        plan_ = s->plan();
        progress_ = s->progress_watch();
    }
    // With the session already gone, an empty plan and a private watch keep both pointers
    // non-null; slicing then ends with the error for a plan without spans.
    if (!plan_)
        plan_ = std::make_shared<const SegmentPlan>();
    if (!progress_)
        progress_ = std::make_shared<Watch>();
}

// True when the session is gone or stopped, or has moved to another generation. The strong
// reference lasts only for the call, so the slicer does not keep the session alive.
bool SlicerState::is_superseded() const {
    auto s = session_.lock();
    return !s || s->stopped() || s->generation() != worker_->generation();
}

SliceResult<void> SlicerState::handle_moov(std::string moov) {
    auto body = body_of(moov);
    auto meta = body ? parse_video_track_meta(*body) : std::nullopt;
    // A zero timescale is refused because fragment times are divided by it.
    if (!meta || meta->timescale == 0)
        return {boost::system::in_place_error, SliceError{"fMP4 output has no video track"}};
    track_id_ = meta->track_id;
    timescale_ = meta->timescale;
    init_ += moov;
    // The first init part stays: a worker restarted at another index leaves the stored one in
    // place.
    if (auto s = session_.lock())
        s->store().set_init_if_empty(std::make_shared<const std::string>(std::move(init_)));
    init_.clear();
    progress_->bump();
    return {};
}

void SlicerState::commit_segment(std::uint64_t index, std::string bytes) {
    auto s = session_.lock();
    // A superseded worker was killed, and what it cut last may be short.
    if (!s || s->stopped() || s->generation() != worker_->generation())
        return;
    // The store ignores empty data, so a gap needs a real fragment to count as present.
    if (bytes.empty())
        bytes = build_empty_fmp4_fragment(s->next_sequence());
    // Stored first, then recorded, then signalled: whoever wakes on the signal finds the segment
    // in place.
    s->store().put_segment(index, std::make_shared<const std::string>(std::move(bytes)),
                           s->requested_index(), s->limits().keep_behind);
    worker_->record_committed(index);
    s->signal_progress();
}

void SlicerState::write_empty_gap(std::uint64_t index) {
    commit_segment(index, {});
}

// Fills the plan's tail when the output ended early but well. With the last commit at 7 and the
// last index at 9, segments 8 and 9 get fillers, except where an earlier worker already stored
// one. It does not wait for demand.
void SlicerState::pad_trailing_empty_segments() {
    if (plan_->spans.empty())
        return;
    const auto last = static_cast<std::int64_t>(plan_->spans.size() - 1);
    const std::int64_t position = worker_->position();
    if (position >= last)
        return;
    auto s = session_.lock();
    if (!s)
        return;
    for (auto i = static_cast<std::uint64_t>(position + 1); i <= static_cast<std::uint64_t>(last);
         ++i) {
        if (!s->store().has_segment(i))
            write_empty_gap(i);
    }
}

void SlicerState::mark_exited() {
    worker_->set_exited();
    progress_->bump();
}

std::uint32_t SlicerState::next_sequence() {
    auto s = session_.lock();
    return s ? s->next_sequence() : 0;
}

Task<bool> SlicerState::wait_for_demand(std::uint64_t next) {
    for (;;) {
        // Read before the checks, so that a change made while they run ends the wait below at once
        // instead of being missed.
        const auto seen = progress_->value();
        {
            // The block drops the strong reference before the coroutine suspends; a waiting slicer
            // would otherwise keep its session alive.
            auto s = session_.lock();
            if (!s || s->stopped() || s->generation() != worker_->generation())
                co_return false;
            // A request behind the worker's start does not count: starting at 40 with 38
            // requested, the base is 40.
            const std::int64_t base =
                std::max(static_cast<std::int64_t>(worker_->start_index()), s->requested_index());
            const std::int64_t lead = static_cast<std::int64_t>(next) - base;
            const auto ahead = static_cast<std::int64_t>(s->limits().segments_ahead);
            // With base 40 and 10 segments ahead allowed, segment 45 has a lead of 5 and also
            // needs the store to be under its byte limit. Segment 42, with a lead of 2, passes
            // even when the store is full, so that playback does not stall; segment 50 waits in
            // either case.
            if (lead < ahead && (lead <= 2 || s->store().segment_bytes() < kBackPressureBytes))
                co_return true;
        }
        // Progress covers a new requested index; the re-check covers a store
        // pruned by a request.
        co_await progress_->wait_change(seen, Watch::Clock::now() + kDemandRecheck);
    }
}

Task<void> run_slicer(std::weak_ptr<RemuxSession> session, std::shared_ptr<Fmp4Worker> worker,
                      std::shared_ptr<AsyncByteReader> source) {
    SlicerState st(std::move(session), worker);
    bool normal = false;
    try {
        auto sliced = co_await slice_output(st, *source);
        if (sliced)
            normal = *sliced;
        else
            worker->record_failure(sliced.error().message);
    } catch (const std::exception& e) {
        worker->record_failure(std::string("slicer failed: ") + e.what());
    }
    // After an error or a takeover nobody reads the output any more, so the child is ended rather
    // than left to fill its pipe.
    if (!normal)
        worker->kill();
    bool exited_well = true;
    if (Child* child = worker->child()) {
        try {
            exited_well = (co_await wait_for_exit(*child, kExitWait)).success();
        } catch (const std::exception&) {
            exited_well = false;
        }
    }
    // Fillers are written only after a clean end; after a failure they would pass lost media off
    // as empty segments.
    if (normal && exited_well && !st.is_superseded())
        st.pad_trailing_empty_segments();
    // Comes last, so that whoever sees the worker as exited also finds the fillers stored.
    st.mark_exited();
}

}  // namespace platform_media
