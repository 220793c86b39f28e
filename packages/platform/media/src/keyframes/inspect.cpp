// The keyframe inspection of one file: a 128 KiB head read, then the few
// small reads its container's index needs, each under a time limit.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

#include "byte_reader.hpp"
#include "platform_media/on_strand.hpp"

namespace platform_media {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using keyframes_detail::checked_add;

constexpr std::uint64_t kHeadSize = 128 * 1024;
constexpr std::uint64_t kInfoFetch = 16 * 1024;
constexpr std::uint64_t kTracksFetch = 64 * 1024;
constexpr std::uint64_t kSeekHeadFetch = 16 * 1024;
// Enough for the longest header read_ebml_elem accepts, a 4-byte ID and an 8-byte size.
constexpr std::uint64_t kCuesHeaderFetch = 16;
constexpr std::uint64_t kMaxCuesBody = 4 * 1024 * 1024;
constexpr std::uint64_t kTailSize = 1024 * 1024;
constexpr std::uint64_t kMaxMoovBody = 16 * 1024 * 1024;
// Each box outside the head costs a fetch, so this also bounds the number of reads.
constexpr int kMaxTopLevelBoxes = 64;
// A bound on SeekHeads followed from other SeekHeads (chains and loops).
constexpr std::size_t kMaxSeekHeads = 16;
constexpr std::chrono::milliseconds kSmallFetchLimit = 400ms;
constexpr std::chrono::milliseconds kLargeFetchLimit = 900ms;
// One tick is a millisecond when the file gives no scale.
constexpr double kNsPerTickDefault = 1'000'000;

// `len` bytes at `pos` within `limit`; nothing when the range overflows.
Task<std::optional<Bytes>> fetch(ByteSource& source, std::uint64_t pos, std::uint64_t len,
                                 std::chrono::milliseconds limit) {
    // Without this check len - 1 would wrap. The end is inclusive: 16 bytes at 100 end at 115.
    if (len == 0)
        co_return Bytes{};
    auto end = checked_add(pos, len - 1);
    if (!end)
        co_return std::nullopt;
    co_return co_await read_range_within(source, pos, *end, limit);
}

// The element `id` at `pos` (relative to the Segment's data start), read as
// `len` bytes and clipped to them.
Task<std::optional<Bytes>> fetch_element(ByteSource& source, std::uint64_t base, std::uint64_t pos,
                                         std::uint64_t len, std::uint32_t id) {
    // The position comes from the file's own index, so it may overflow or point past the end.
    auto at = checked_add(base, pos);
    if (!at || *at >= source.size())
        co_return std::nullopt;
    auto buf = co_await fetch(source, *at, len, kSmallFetchLimit);
    if (!buf)
        co_return std::nullopt;
    auto body = read_ebml_body(*buf, id);
    if (!body)
        co_return std::nullopt;
    // The body is a view into the local buffer, so it is copied out before that buffer goes.
    co_return Bytes(body->begin(), body->end());
}

// `len` bytes at `pos`, without a limit of its own.
Task<std::optional<Bytes>> read_at(ByteSource& source, std::uint64_t pos, std::uint64_t len) {
    if (len == 0)
        co_return Bytes{};
    auto end = checked_add(pos, len - 1);
    if (!end)
        co_return std::nullopt;
    co_return co_await source.read_range(pos, *end);
}

// Reads the header to learn the size, then the body. A body over kMaxCuesBody is cut there, and
// the parser keeps the points that lie wholly in the part read. The time limit is set by
// race_cues_fetch and covers both reads together.
Task<std::optional<std::vector<MkvCuePoint>>> fetch_cues_unlimited(ByteSource& source,
                                                                   std::uint64_t position) {
    auto header = co_await read_at(source, position, kCuesHeaderFetch);
    if (!header)
        co_return std::nullopt;
    auto elem = read_ebml_elem(*header, 0);
    // Without a known size there is no length to ask for.
    if (!elem || elem->id != kMkvCuesId || !elem->size_known || elem->size == 0)
        co_return std::nullopt;
    auto body_at = checked_add(position, elem->header_len);
    if (!body_at)
        co_return std::nullopt;
    auto body = co_await read_at(source, *body_at, std::min(elem->size, kMaxCuesBody));
    if (!body)
        co_return std::nullopt;
    co_return parse_mkv_cues_body(*body);
}

// Turns an exception into nothing so that the race in race_cues_fetch ends at once instead of
// waiting for the timer.
Task<std::optional<std::vector<MkvCuePoint>>> fetch_cues_or_nothing(ByteSource& source,
                                                                    std::uint64_t position) {
    try {
        co_return co_await fetch_cues_unlimited(source, position);
    } catch (...) {
    }
    co_return std::nullopt;
}

// Starts from what the head holds, fetches the missing elements through the seek positions, then
// turns ticks into seconds. Only an unreadable head gives nothing: a later fetch that fails just
// leaves its field empty, so the result may have no duration or no keyframes.
Task<std::optional<KeyframeInspection>> inspect_mkv(ByteSource& source, ByteView head) {
    auto scanned = scan_mkv_head(head);
    if (!scanned)
        co_return std::nullopt;
    MkvHead& h = *scanned;
    const std::uint64_t base = h.segment_data_start;

    // Nested SeekHeads first: they may name the elements below.
    std::vector<std::uint64_t> visited = h.seek_heads_read;
    // The loop body can append to this same vector, so it goes by index, checks the size again on
    // each turn and copies the position before the fetch. SeekHeads already parsed from the head
    // start out as visited, which also stops loops.
    for (std::size_t i = 0; i < h.seeks.seek_heads.size() && i < kMaxSeekHeads; ++i) {
        const std::uint64_t pos = h.seeks.seek_heads[i];
        if (std::find(visited.begin(), visited.end(), pos) != visited.end())
            continue;
        visited.push_back(pos);
        auto body = co_await fetch_element(source, base, pos, kSeekHeadFetch, kMkvSeekHeadId);
        if (body)
            parse_mkv_seek_head(*body, h.seeks);
    }
    // Values found in the head win; the fetched Info only fills the gaps.
    if ((!h.info.timecode_scale || !h.info.duration) && h.seeks.info) {
        if (auto body =
                co_await fetch_element(source, base, *h.seeks.info, kInfoFetch, kMkvInfoId)) {
            MkvInfo fetched = parse_mkv_info(*body);
            if (!h.info.timecode_scale)
                h.info.timecode_scale = fetched.timecode_scale;
            if (!h.info.duration)
                h.info.duration = fetched.duration;
        }
    }
    // When the head held a whole Tracks element without a video track, fetching it again would
    // give the same answer, hence the tracks_read check.
    if (!h.video_track && !h.tracks_read && h.seeks.tracks) {
        auto body =
            co_await fetch_element(source, base, *h.seeks.tracks, kTracksFetch, kMkvTracksId);
        if (body)
            h.video_track = parse_mkv_video_track(*body);
    }
    if (!h.cues) {
        // A known Cues position is the only place tried: if that fetch fails, the tail is not
        // searched.
        if (h.seeks.cues) {
            if (auto at = checked_add(base, *h.seeks.cues))
                h.cues = co_await fetch_mkv_cues_at(source, *at);
        } else if (source.size() > kHeadSize) {
            // For a 5 MiB file this is 4 MiB; for one under 1 MiB the min makes it 0 rather than
            // letting the subtraction wrap.
            const std::uint64_t start = source.size() - std::min(source.size(), kTailSize);
            auto tail = co_await fetch(source, start, source.size() - start, kLargeFetchLimit);
            if (tail)
                h.cues = find_mkv_cues_in_tail(*tail);
        }
    }

    const double scale =
        h.info.timecode_scale ? static_cast<double>(*h.info.timecode_scale) : kNsPerTickDefault;
    KeyframeInspection out;
    // The duration is in ticks: 5000 ticks at 1,000,000 ns each are 5 seconds. The product can
    // overflow to infinity, so it is checked again.
    if (h.info.duration) {
        const double seconds = scale * *h.info.duration / 1e9;
        if (std::isfinite(seconds) && seconds > 0)
            out.duration = seconds;
    }
    if (h.cues) {
        for (const MkvCuePoint& point : *h.cues) {
            // With a known video track, points that don't name it are skipped, including those
            // that name no track. Without one, every point counts.
            if (h.video_track && std::find(point.tracks.begin(), point.tracks.end(),
                                           *h.video_track) == point.tracks.end())
                continue;
            out.keyframes.push_back(scale * static_cast<double>(point.time) / 1e9);
        }
    }
    co_return out;
}

// Walks the top-level boxes by their sizes until it meets moov, reading from the head where it can
// and fetching 16-byte headers where it cannot. A bad header, a failed fetch or a box that runs
// past the end of the file ends the search with nothing.
Task<std::optional<KeyframeInspection>> inspect_mp4(ByteSource& source, const Bytes& head) {
    const std::uint64_t file_size = source.size();
    const bool head_is_file = head.size() >= file_size;
    std::uint64_t pos = 0;
    for (int i = 0; i < kMaxTopLevelBoxes && pos < file_size; ++i) {
        std::optional<Mp4BoxHeader> box;
        // A box header with a 64-bit size takes 16 bytes. Near the end of the head one could be
        // cut, so it is fetched instead, unless the head is the whole file and there is nothing
        // more to get.
        if (head_is_file || (pos < head.size() && head.size() - pos >= 16)) {
            box = read_mp4_box_header(head, static_cast<std::size_t>(pos));
        } else {
            auto bytes = co_await fetch(source, pos, 16, kSmallFetchLimit);
            if (bytes)
                box = read_mp4_box_header(*bytes, 0);
        }
        if (!box)
            co_return std::nullopt;
        auto end = checked_add(pos, box->size);
        if (!end || *end > file_size)
            co_return std::nullopt;
        if (box->type == "moov") {
            const std::uint64_t body_len = box->size - box->header_len;
            const std::uint64_t body_at = pos + box->header_len;
            if (body_len > kMaxMoovBody)
                co_return std::nullopt;
            // A moov wholly inside the head needs no further read.
            if (*end <= head.size()) {
                co_return parse_mp4_moov(ByteView(head).subspan(
                    static_cast<std::size_t>(body_at), static_cast<std::size_t>(body_len)));
            }
            auto body = co_await fetch(source, body_at, body_len, kLargeFetchLimit);
            // A short moov is refused, unlike Cues, where a cut body is still parsed.
            if (!body || body->size() != body_len)
                co_return std::nullopt;
            co_return parse_mp4_moov(*body);
        }
        pos = *end;
    }
    co_return std::nullopt;
}

bool starts_with_ebml_header(ByteView head) {
    auto elem = read_ebml_elem(head, 0);
    return elem && elem->id == kEbmlHeaderId;
}

// The first bytes choose the parser, with the EBML test ahead of the MP4 one; other content gives
// nothing. The head stays in this coroutine's frame while the inspectors use views and references
// into it.
Task<std::optional<KeyframeInspection>> inspect_unlimited(ByteSource& source) {
    if (source.size() == 0)
        co_return std::nullopt;
    auto head = co_await source.read_range(0, kHeadSize - 1);
    if (!head)
        co_return std::nullopt;
    if (starts_with_ebml_header(*head))
        co_return co_await inspect_mkv(source, *head);
    if (looks_like_mp4(*head))
        co_return co_await inspect_mp4(source, *head);
    co_return std::nullopt;
}

// Makes a failure an ordinary result, so that race_inspection ends at once and not at its time
// limit.
Task<std::optional<KeyframeInspection>> inspect_or_nothing(ByteSource& source) {
    try {
        co_return co_await inspect_unlimited(source);
    } catch (...) {
    }
    co_return std::nullopt;
}

}  // namespace

namespace {

// One timer covers the header read and the body read, so the pair takes no longer than
// kLargeFetchLimit to give up.
Task<std::optional<std::vector<MkvCuePoint>>> race_cues_fetch(ByteSource& source,
                                                              std::uint64_t position) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, kLargeFetchLimit);
    auto outcome = co_await (fetch_cues_or_nothing(source, position) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0)
        co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

// The limit covers the whole inspection, on top of the shorter ones on single fetches. The head
// read has no limit but this one. On a timeout nothing is returned, not even what was found so
// far.
Task<std::optional<KeyframeInspection>> race_inspection(ByteSource& source,
                                                        std::chrono::milliseconds time_limit) {
    using namespace asio::experimental::awaitable_operators;
    try {
        asio::steady_timer timer(co_await asio::this_coro::executor, time_limit);
        auto outcome = co_await (inspect_or_nothing(source) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 0)
            co_return std::move(std::get<0>(outcome));
    } catch (...) {
    }
    co_return std::nullopt;
}

}  // namespace

// The position counts from the start of the file, so callers holding a Segment-relative seek
// position must add the Segment's data start first, as inspect_mkv does.
Task<std::optional<std::vector<MkvCuePoint>>> fetch_mkv_cues_at(ByteSource& source,
                                                                std::uint64_t position) {
    if (position >= source.size())
        co_return std::nullopt;
    co_return co_await on_strand(race_cues_fetch(source, position));
}

Task<std::optional<KeyframeInspection>> inspect_container_keyframes(
    ByteSource& source, std::chrono::milliseconds time_limit) {
    co_return co_await on_strand(race_inspection(source, time_limit));
}

}  // namespace platform_media
