// Matroska (EBML) parsers: the elements the keyframe index needs from the
// head of a file, its SeekHeads, Info, Tracks and Cues.
#include <algorithm>
#include <bit>
#include <cmath>

#include "byte_reader.hpp"

namespace platform_media {

namespace {

using keyframes_detail::checked_add;
using keyframes_detail::ebml_uint;
using keyframes_detail::for_each_ebml_child;

// IDs are written with their length marker, as read_ebml_elem returns them: 0x4D has one leading
// zero bit, so 0x4DBB is a two-byte ID.
constexpr std::uint32_t kSeekId = 0x4DBB;
constexpr std::uint32_t kSeekIdId = 0x53AB;
constexpr std::uint32_t kSeekPositionId = 0x53AC;
constexpr std::uint32_t kTimecodeScaleId = 0x2AD7B1;
constexpr std::uint32_t kDurationId = 0x4489;
constexpr std::uint32_t kTrackEntryId = 0xAE;
constexpr std::uint32_t kTrackNumberId = 0xD7;
constexpr std::uint32_t kTrackTypeId = 0x83;
constexpr std::uint32_t kCuePointId = 0xBB;
constexpr std::uint32_t kCueTimeId = 0xB3;
constexpr std::uint32_t kCueTrackPositionsId = 0xB7;
constexpr std::uint32_t kCueTrackId = 0xF7;

// Limits one candidate; the constant below limits their sum.
constexpr std::uint64_t kMaxTailCuesSize = 4 * 1024 * 1024;
// The most candidate Cues body bytes the tail search parses. Candidates may
// overlap (one can hold the next, and so on), so without a bound a crafted
// 1 MiB tail costs time quadratic in its length: about 30 s.
constexpr std::uint64_t kMaxTailCuesParsed = 2 * kMaxTailCuesSize;

// A 4- or 8-byte big-endian IEEE float.
std::optional<double> ebml_float(ByteView body) {
    // be_uint has already put the bytes in the host's order, so the bit pattern can be cast
    // directly. Other lengths, including an empty body, give nothing.
    if (body.size() == 4)
        return std::bit_cast<float>(
            static_cast<std::uint32_t>(keyframes_detail::be_uint(body, 0, 4)));
    if (body.size() == 8)
        return std::bit_cast<double>(keyframes_detail::be_uint(body, 0, 8));
    return std::nullopt;
}

// The first position found for an element wins over later ones.
void set_if_absent(std::optional<std::uint64_t>& slot, std::uint64_t value) {
    if (!slot)
        slot = value;
}

}  // namespace

// Adds to what `into` already holds, so several SeekHeads can be merged by calling this for each
// in turn.
void parse_mkv_seek_head(ByteView body, MkvSeekPositions& into) {
    for_each_ebml_child(body, [&](const EbmlElem& seek, std::size_t, ByteView seek_body) {
        if (seek.id != kSeekId)
            return true;
        // The ID and the position may come in either order, so both are collected before the entry
        // is used.
        std::optional<std::uint32_t> id;
        std::optional<std::uint64_t> position;
        for_each_ebml_child(seek_body, [&](const EbmlElem& e, std::size_t, ByteView v) {
            // An ID over four bytes would not fit in 32 bits; it stays unset and the entry is
            // dropped below.
            if (e.id == kSeekIdId && !v.empty() && v.size() <= 4)
                id = static_cast<std::uint32_t>(keyframes_detail::be_uint(v, 0, v.size()));
            else if (e.id == kSeekPositionId)
                position = ebml_uint(v);
            return true;
        });
        if (!id || !position)
            return true;
        switch (*id) {
            case kMkvInfoId:
                set_if_absent(into.info, *position);
                break;
            case kMkvTracksId:
                set_if_absent(into.tracks, *position);
                break;
            case kMkvCuesId:
                set_if_absent(into.cues, *position);
                break;
            case kMkvSeekHeadId:
                // Skipping repeats keeps duplicates from using up the kMaxSeekHeads turns of the
                // loop in inspect_mkv.
                if (std::find(into.seek_heads.begin(), into.seek_heads.end(), *position) ==
                    into.seek_heads.end())
                    into.seek_heads.push_back(*position);
                break;
            default:
                break;
        }
        return true;
    });
}

// Invalid values stay absent, so that inspect_mkv can take them from another Info or use its
// default. When a field is repeated, the last valid value stays.
MkvInfo parse_mkv_info(ByteView body) {
    MkvInfo info;
    for_each_ebml_child(body, [&](const EbmlElem& e, std::size_t, ByteView v) {
        if (e.id == kTimecodeScaleId) {
            auto scale = ebml_uint(v);
            // A zero scale would put every keyframe at time 0.
            if (scale && *scale != 0)
                info.timecode_scale = scale;
        } else if (e.id == kDurationId) {
            auto d = ebml_float(v);
            if (d && std::isfinite(*d) && *d > 0)
                info.duration = d;
        }
        return true;
    });
    return info;
}

// Gives the number of the first track entry whose type is 1, which is video in Matroska. Returning
// false from the callback ends the walk there, so later video tracks are ignored.
std::optional<std::uint64_t> parse_mkv_video_track(ByteView body) {
    std::optional<std::uint64_t> found;
    for_each_ebml_child(body, [&](const EbmlElem& entry, std::size_t, ByteView entry_body) {
        if (entry.id != kTrackEntryId)
            return true;
        std::optional<std::uint64_t> number;
        std::optional<std::uint64_t> type;
        for_each_ebml_child(entry_body, [&](const EbmlElem& e, std::size_t, ByteView v) {
            if (e.id == kTrackNumberId)
                number = ebml_uint(v);
            else if (e.id == kTrackTypeId)
                type = ebml_uint(v);
            return true;
        });
        if (number && type == 1u) {
            found = number;
            return false;
        }
        return true;
    });
    return found;
}

// A point without a readable time is dropped, while one without tracks is kept with an empty list.
// The walk stops at a point that is cut off, and those before it are still returned, which is what
// lets fetch_cues_unlimited pass a shortened body.
std::vector<MkvCuePoint> parse_mkv_cues_body(ByteView body) {
    std::vector<MkvCuePoint> points;
    for_each_ebml_child(body, [&](const EbmlElem& point, std::size_t, ByteView point_body) {
        if (point.id != kCuePointId)
            return true;
        std::optional<std::uint64_t> time;
        std::vector<std::uint64_t> tracks;
        for_each_ebml_child(point_body, [&](const EbmlElem& e, std::size_t, ByteView v) {
            if (e.id == kCueTimeId) {
                time = ebml_uint(v);
            } else if (e.id == kCueTrackPositionsId) {
                // One point may hold positions for several tracks; their numbers are gathered into
                // one list, and inspect_mkv looks for the video track in it.
                for_each_ebml_child(v, [&](const EbmlElem& p, std::size_t, ByteView pv) {
                    if (p.id == kCueTrackId) {
                        if (auto track = ebml_uint(pv))
                            tracks.push_back(*track);
                    }
                    return true;
                });
            }
            return true;
        });
        if (time)
            points.push_back(MkvCuePoint{*time, std::move(tracks)});
        return true;
    });
    return points;
}

// The tail starts at an arbitrary byte, not at an element, so it cannot be walked from its start.
// The search looks for the four bytes of the Cues ID and tests each hit as an element header.
std::optional<std::vector<MkvCuePoint>> find_mkv_cues_in_tail(ByteView tail) {
    constexpr std::uint8_t kMagic[] = {0x1C, 0x53, 0xBB, 0x6B};
    auto it = tail.begin();
    std::uint64_t parsed = 0;
    while (true) {
        it = std::search(it, tail.end(), std::begin(kMagic), std::end(kMagic));
        if (it == tail.end())
            return std::nullopt;
        const auto pos = static_cast<std::size_t>(it - tail.begin());
        // Moving on before the checks lets each `continue` resume one byte further; otherwise the
        // same hit would be found forever.
        ++it;
        auto elem = read_ebml_elem(tail, pos);
        if (!elem || elem->id != kMkvCuesId || !elem->size_known || elem->size == 0 ||
            elem->size > kMaxTailCuesSize)
            continue;
        const std::size_t body_at = pos + elem->header_len;
        // The bytes may match by chance inside other data, so a body that does not fit in the tail
        // rules the hit out.
        if (elem->size > tail.size() - body_at)
            continue;
        // Counted before parsing, against 8 MiB: candidates of 3, 4 and 2 MiB add up to 9, so the
        // third ends the search unparsed.
        parsed += elem->size;
        if (parsed > kMaxTailCuesParsed)
            return std::nullopt;
        auto points =
            parse_mkv_cues_body(tail.subspan(body_at, static_cast<std::size_t>(elem->size)));
        // A hit without a single cue point is taken for chance data and the search goes on.
        if (!points.empty())
            return points;
    }
}

// Finds the Segment, then collects what its leading children give. Nothing is returned only when
// the EBML header or the Segment cannot be found; a Segment whose children are missing or cut
// still gives a result with empty fields, which inspect_mkv fills in.
std::optional<MkvHead> scan_mkv_head(ByteView head) {
    auto ebml = read_ebml_elem(head, 0);
    if (!ebml || ebml->id != kEbmlHeaderId || !ebml->size_known)
        return std::nullopt;
    // The offset of the next top-level element: a 5-byte header and a body of 31 put it at 36. An
    // overflow leaves it empty, which ends the loop without a Segment.
    auto next = checked_add(ebml->header_len, ebml->size);

    // Top level: skip what comes before the Segment.
    std::optional<EbmlElem> segment;
    std::size_t segment_at = 0;
    while (next && *next < head.size()) {
        const auto pos = static_cast<std::size_t>(*next);
        auto elem = read_ebml_elem(head, pos);
        if (!elem)
            return std::nullopt;
        // Tested before the size, because a Segment of unknown size can still be entered, while
        // another element of unknown size cannot be skipped.
        if (elem->id == kMkvSegmentId) {
            segment = elem;
            segment_at = pos;
            break;
        }
        if (!elem->size_known)
            return std::nullopt;
        next = checked_add(pos + elem->header_len, elem->size);
    }
    if (!segment)
        return std::nullopt;

    MkvHead out;
    // Seek positions count from here, not from the start of the file.
    const std::size_t data_start = segment_at + segment->header_len;
    out.segment_data_start = data_start;
    ByteView children = head.subspan(data_start);
    // A Segment of unknown size, or one longer than the head, is walked to the end of the head.
    if (segment->size_known && segment->size < children.size())
        children = children.first(static_cast<std::size_t>(segment->size));

    // Segment children that fit wholly in the head, up to the first Cluster.
    // A child running past the head ends the walk: what it would have given
    // is fetched through the seek positions.
    bool info_read = false;
    std::size_t pos = 0;
    while (pos < children.size()) {
        auto elem = read_ebml_elem(children, pos);
        if (!elem || elem->id == kMkvClusterId || !elem->size_known)
            break;
        const std::size_t body_at = pos + elem->header_len;
        if (elem->size > children.size() - body_at)
            break;
        ByteView body = children.subspan(body_at, static_cast<std::size_t>(elem->size));
        switch (elem->id) {
            case kMkvSeekHeadId:
                parse_mkv_seek_head(body, out.seeks);
                // `pos` has the same origin as the seek positions, so inspect_mkv can compare the
                // two directly.
                out.seek_heads_read.push_back(pos);
                break;
            case kMkvInfoId:
                if (!info_read) {
                    out.info = parse_mkv_info(body);
                    info_read = true;
                }
                break;
            case kMkvTracksId:
                if (!out.tracks_read) {
                    out.video_track = parse_mkv_video_track(body);
                    // Set even when no video track was found, which tells inspect_mkv not to fetch
                    // Tracks again.
                    out.tracks_read = true;
                }
                break;
            case kMkvCuesId:
                // A Cues element without points still counts as found, so no other one is looked
                // for.
                if (!out.cues)
                    out.cues = parse_mkv_cues_body(body);
                break;
            default:
                break;
        }
        pos = body_at + static_cast<std::size_t>(elem->size);
    }
    return out;
}

}  // namespace platform_media
