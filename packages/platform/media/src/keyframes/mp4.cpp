// MP4/MOV (ISO/IEC 14496-12) parsers: box headers, and the duration and
// sync-sample times of the first video track of a moov.
#include <algorithm>
#include <array>
#include <string_view>

#include "byte_reader.hpp"

namespace platform_media {

namespace {

using keyframes_detail::be_u32;
using keyframes_detail::be_u64;
using keyframes_detail::fits;

// The first child box of `body` with `type`, its body clipped to nothing
// outside `body`; the walk stops at the first header that does not fit.
std::optional<ByteView> find_box(ByteView body, std::string_view type) {
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto box = read_mp4_box_header(body, pos);
        if (!box || box->size > body.size() - pos)
            return std::nullopt;
        const auto size = static_cast<std::size_t>(box->size);
        if (box->type == type)
            return body.subspan(pos + box->header_len, size - box->header_len);
        pos += size;
    }
    return std::nullopt;
}

// A path of nested boxes, such as {"mdia", "minf", "stbl"}.
std::optional<ByteView> find_path(ByteView body, std::initializer_list<std::string_view> path) {
    std::optional<ByteView> at = body;
    for (auto type : path) {
        at = find_box(*at, type);
        if (!at)
            return std::nullopt;
    }
    return at;
}

// Seconds from mvhd, when its timescale and duration are non-zero.
std::optional<double> mvhd_duration(ByteView mvhd) {
    if (mvhd.empty())
        return std::nullopt;
    std::optional<std::uint32_t> timescale;
    std::optional<std::uint64_t> duration;
    if (mvhd[0] == 1) {
        timescale = be_u32(mvhd, 20);
        duration = be_u64(mvhd, 24);
    } else {
        timescale = be_u32(mvhd, 12);
        duration = be_u32(mvhd, 16);
    }
    if (!timescale || !duration || *timescale == 0 || *duration == 0)
        return std::nullopt;
    return static_cast<double>(*duration) / static_cast<double>(*timescale);
}

std::optional<std::uint32_t> mdhd_timescale(ByteView mdhd) {
    if (mdhd.empty())
        return std::nullopt;
    return be_u32(mdhd, mdhd[0] == 1 ? 20 : 12);
}

struct VideoTables {
    std::uint32_t timescale = 0;
    ByteView stts;
    std::optional<ByteView> stss;
};

// The first trak with a "vide" handler, a non-zero mdhd timescale and an stts.
std::optional<VideoTables> first_video_track(ByteView moov_body) {
    std::size_t pos = 0;
    while (pos < moov_body.size()) {
        auto box = read_mp4_box_header(moov_body, pos);
        if (!box || box->size > moov_body.size() - pos)
            return std::nullopt;
        const auto size = static_cast<std::size_t>(box->size);
        if (box->type == "trak") {
            ByteView trak = moov_body.subspan(pos + box->header_len, size - box->header_len);
            auto hdlr = find_path(trak, {"mdia", "hdlr"});
            auto mdhd = find_path(trak, {"mdia", "mdhd"});
            auto stbl = find_path(trak, {"mdia", "minf", "stbl"});
            const bool video =
                hdlr && fits(*hdlr, 8, 4) &&
                std::string_view(reinterpret_cast<const char*>(hdlr->data() + 8), 4) == "vide";
            const std::uint32_t timescale = mdhd ? mdhd_timescale(*mdhd).value_or(0) : 0;
            auto stts = stbl ? find_box(*stbl, "stts") : std::nullopt;
            if (video && timescale != 0 && stts)
                return VideoTables{timescale, *stts, find_box(*stbl, "stss")};
        }
        pos += size;
    }
    return std::nullopt;
}

// The entry count at offset 4 when the box holds that many entries of
// `entry_size` bytes from offset 8.
std::optional<std::uint32_t> table_count(ByteView table, std::size_t entry_size) {
    auto count = be_u32(table, 4);
    if (!count || (table.size() - 8) / entry_size < *count)
        return std::nullopt;
    return count;
}

}  // namespace

std::optional<Mp4BoxHeader> read_mp4_box_header(ByteView bytes, std::size_t pos) {
    auto size32 = be_u32(bytes, pos);
    if (!size32 || !fits(bytes, pos, 8))
        return std::nullopt;
    Mp4BoxHeader box;
    box.type.assign(reinterpret_cast<const char*>(bytes.data() + pos + 4), 4);
    if (*size32 == 1) {
        auto size64 = be_u64(bytes, pos + 8);
        if (!size64 || *size64 < 16)
            return std::nullopt;
        box.size = *size64;
        box.header_len = 16;
    } else {
        if (*size32 < 8)
            return std::nullopt;
        box.size = *size32;
        box.header_len = 8;
    }
    return box;
}

bool looks_like_mp4(ByteView head) {
    auto box = read_mp4_box_header(head, 0);
    if (!box)
        return false;
    constexpr std::array<std::string_view, 6> kFirstBoxes = {"ftyp", "moov", "mdat",
                                                             "free", "skip", "wide"};
    return std::find(kFirstBoxes.begin(), kFirstBoxes.end(), box->type) != kFirstBoxes.end();
}

std::optional<KeyframeInspection> parse_mp4_moov(ByteView moov_body) {
    KeyframeInspection out;
    if (auto mvhd = find_box(moov_body, "mvhd"))
        out.duration = mvhd_duration(*mvhd);
    auto track = first_video_track(moov_body);
    if (!track || !track->stss)
        return out;

    auto stts_count = table_count(track->stts, 8);
    auto stss_count = table_count(*track->stss, 4);
    if (!stts_count || !stss_count)
        return std::nullopt;

    std::vector<std::uint32_t> sync;
    sync.reserve(*stss_count);
    for (std::uint32_t i = 0; i < *stss_count; ++i) {
        const std::uint32_t sample = *be_u32(*track->stss, 8 + std::size_t{i} * 4);
        if (sample != 0)
            sync.push_back(sample);
    }
    std::sort(sync.begin(), sync.end());
    sync.erase(std::unique(sync.begin(), sync.end()), sync.end());

    // Walk the stts runs alongside the sorted sync samples (1-based numbers).
    const double timescale = track->timescale;
    std::uint64_t run_first = 1;  // number of the first sample of the run
    std::uint64_t run_time = 0;   // decode time of that sample
    auto next = sync.begin();
    for (std::uint32_t i = 0; i < *stts_count && next != sync.end(); ++i) {
        const std::size_t at = 8 + std::size_t{i} * 8;
        const std::uint64_t count = *be_u32(track->stts, at);
        const std::uint64_t delta = *be_u32(track->stts, at + 4);
        const std::uint64_t run_end = keyframes_detail::saturating_add(run_first, count);
        for (; next != sync.end() && *next < run_end; ++next) {
            const std::uint64_t t = keyframes_detail::saturating_add(
                run_time, keyframes_detail::saturating_mul(*next - run_first, delta));
            out.keyframes.push_back(static_cast<double>(t) / timescale);
        }
        run_time = keyframes_detail::saturating_add(run_time,
                                                    keyframes_detail::saturating_mul(count, delta));
        run_first = run_end;
    }
    return out;
}

}  // namespace platform_media
