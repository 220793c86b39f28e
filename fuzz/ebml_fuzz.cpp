// Fuzzes the Matroska (EBML) readers with the input as one buffer: element
// headers, SeekHead, Info, Tracks and Cues bodies, the tail search for Cues
// and the head walk. Checks that element headers and bodies lie inside the
// input, that cue times, cue tracks and the video track number are values
// of elements of the input, that a cue list of a prefix is a prefix of the
// whole list, and the value rules of Info and SeekHead.
#include "platform_media/keyframes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace platform_media;

constexpr std::uint32_t kCueTimeId = 0xB3;
constexpr std::uint32_t kCueTrackId = 0xF7;
constexpr std::uint32_t kTrackNumberId = 0xD7;

// Stops the run with the failed condition and its line.
#define CHECK(condition) ((condition) ? void() : fail(#condition, __LINE__))

[[noreturn]] void fail(const char* condition, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, line, condition);
    std::abort();
}

bool inside(ByteView outer, ByteView inner) {
    return inner.data() >= outer.data() && inner.size() <= outer.size() &&
           static_cast<std::size_t>(inner.data() - outer.data()) <= outer.size() - inner.size();
}

// Checks the header at `pos` and returns it.
std::optional<EbmlElem> checked_elem(ByteView bytes, std::size_t pos) {
    auto elem = read_ebml_elem(bytes, pos);
    if (!elem)
        return elem;
    CHECK(pos < bytes.size());
    const std::size_t left = bytes.size() - pos;
    CHECK(elem->header_len >= 2 && elem->header_len <= 12 && elem->header_len <= left);
    // The ID keeps its marker bit: its first byte is the input's.
    const std::size_t id_len = elem->id > 0xFFFFFF ? 4
                               : elem->id > 0xFFFF ? 3
                               : elem->id > 0xFF   ? 2
                                                   : 1;
    CHECK((elem->id >> (8 * (id_len - 1))) == bytes[pos]);
    const std::size_t size_len = elem->header_len - id_len;
    CHECK(size_len >= 1 && size_len <= 8);
    CHECK(elem->size < (std::uint64_t{1} << (7 * size_len)));
    CHECK(elem->size_known == (elem->size != (std::uint64_t{1} << (7 * size_len)) - 1));
    return elem;
}

// True when some element of `bytes` with the one-byte `id` has a known size
// of at most 8, a body inside `bytes` and `value` as its unsigned integer.
bool has_uint_element(ByteView bytes, std::uint32_t id, std::uint64_t value) {
    for (std::size_t pos = 0; pos < bytes.size(); ++pos) {
        if (bytes[pos] != id)
            continue;
        auto elem = read_ebml_elem(bytes, pos);
        if (!elem || elem->id != id || !elem->size_known || elem->size > 8 ||
            elem->size > bytes.size() - pos - elem->header_len)
            continue;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < elem->size; ++i)
            v = (v << 8) | bytes[pos + elem->header_len + i];
        if (v == value)
            return true;
    }
    return false;
}

void check_cues(ByteView input, const std::vector<MkvCuePoint>& points) {
    CHECK(points.size() <= input.size() / 3);
    for (const MkvCuePoint& point : points) {
        CHECK(has_uint_element(input, kCueTimeId, point.time));
        for (std::uint64_t track : point.tracks)
            CHECK(has_uint_element(input, kCueTrackId, track));
    }
}

void check_info(const MkvInfo& info) {
    CHECK(!info.timecode_scale || *info.timecode_scale != 0);
    CHECK(!info.duration || (std::isfinite(*info.duration) && *info.duration > 0));
}

void check_seeks(const MkvSeekPositions& seeks) {
    for (std::size_t i = 0; i < seeks.seek_heads.size(); ++i)
        for (std::size_t j = i + 1; j < seeks.seek_heads.size(); ++j)
            CHECK(seeks.seek_heads[i] != seeks.seek_heads[j]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);

    // Headers laid end to end from the start, and one at every offset.
    std::size_t pos = 0;
    while (auto elem = checked_elem(input, pos)) {
        if (!elem->size_known || elem->size > input.size() - pos - elem->header_len)
            break;
        pos += elem->header_len + static_cast<std::size_t>(elem->size);
    }
    for (std::size_t at = 0; at < input.size() && at < 64; ++at)
        checked_elem(input, at);
    CHECK(!read_ebml_elem(input, input.size()));

    if (auto first = read_ebml_elem(input, 0)) {
        auto body = read_ebml_body(input, first->id);
        CHECK(body.has_value());
        CHECK(inside(input, *body));
        CHECK(body->data() == input.data() + first->header_len);
        const std::size_t rest = input.size() - first->header_len;
        CHECK(body->size() ==
              (first->size_known ? std::min<std::uint64_t>(first->size, rest) : rest));
        CHECK(!read_ebml_body(input, first->id ^ 0x1));
    } else {
        CHECK(!read_ebml_body(input, kEbmlHeaderId));
    }

    check_info(parse_mkv_info(input));

    MkvSeekPositions seeks;
    parse_mkv_seek_head(input, seeks);
    check_seeks(seeks);
    // Parsing the same SeekHead again adds nothing.
    MkvSeekPositions again = seeks;
    parse_mkv_seek_head(input, again);
    CHECK(again.info == seeks.info && again.tracks == seeks.tracks && again.cues == seeks.cues &&
          again.seek_heads == seeks.seek_heads);

    if (auto track = parse_mkv_video_track(input))
        CHECK(has_uint_element(input, kTrackNumberId, *track));

    const auto points = parse_mkv_cues_body(input);
    check_cues(input, points);
    const auto prefix_points = parse_mkv_cues_body(input.first(size / 2));
    CHECK(prefix_points.size() <= points.size());
    CHECK(std::equal(prefix_points.begin(), prefix_points.end(), points.begin()));

    if (auto tail = find_mkv_cues_in_tail(input)) {
        CHECK(!tail->empty());
        check_cues(input, *tail);
    }

    if (auto head = scan_mkv_head(input)) {
        CHECK(size >= 4 && data[0] == 0x1A && data[1] == 0x45 && data[2] == 0xDF &&
              data[3] == 0xA3);
        CHECK(head->segment_data_start >= 10 && head->segment_data_start <= size);
        const std::size_t children = size - static_cast<std::size_t>(head->segment_data_start);
        for (std::size_t i = 0; i < head->seek_heads_read.size(); ++i) {
            CHECK(head->seek_heads_read[i] < children);
            CHECK(i == 0 || head->seek_heads_read[i - 1] < head->seek_heads_read[i]);
        }
        check_seeks(head->seeks);
        check_info(head->info);
        CHECK(head->tracks_read || !head->video_track);
        if (head->video_track)
            CHECK(has_uint_element(input, kTrackNumberId, *head->video_track));
        if (head->cues)
            check_cues(input, *head->cues);
    }
    return 0;
}
