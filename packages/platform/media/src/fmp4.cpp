/*
 * Parses and patches fragmented MP4 held in memory. box_at validates one box header against its
 * buffer, mp4_box_children walks siblings with it, and the parsers descend by calling that walk on
 * each body. Box bodies are views into the caller's bytes, so the buffer must outlive them. The
 * track id that parse_video_track_meta finds in the moov body is the kind of id
 * parse_moof_track_timing needs to select a traf, and its timescale gives the unit of the
 * resulting times.
 */
#include "platform_media/fmp4.hpp"

#include <algorithm>
#include <cstdint>

namespace platform_media {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Big-endian reads at `at`, nothing when they do not fit.
std::optional<std::uint32_t> be32(Bytes b, std::size_t at) {
    // Comparing the remaining bytes instead of computing at + 4 keeps a huge offset from wrapping
    // past the check.
    if (at > b.size() || b.size() - at < 4)
        return std::nullopt;
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

std::optional<std::uint64_t> be64(Bytes b, std::size_t at) {
    const auto hi = be32(b, at);
    // The guard stops at + 4 from wrapping to the buffer's start, which would read an unrelated
    // low word.
    const auto lo = at <= SIZE_MAX - 4 ? be32(b, at + 4) : std::nullopt;
    if (!hi || !lo)
        return std::nullopt;
    return static_cast<std::uint64_t>(*hi) << 32 | *lo;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The box at `at`; nothing when its header is cut short or its size is below
// the header or beyond the buffer. Size 0 means "to the end of the buffer".
std::optional<Mp4Box> box_at(Bytes b, std::size_t at) {
    if (at > b.size() || b.size() - at < 8)
        return std::nullopt;
    const std::size_t left = b.size() - at;
    // The dereference relies on the check above, which left at least 8 bytes.
    const std::uint32_t size32 = *be32(b, at);
    Mp4Box box;
    box.type.assign(reinterpret_cast<const char*>(b.data() + at + 4), 4);
    box.offset = at;
    std::uint64_t size = size32;
    box.header = 8;
    // Size 1 announces a 64-bit size after the type, which makes the header 16 bytes long.
    if (size == 1) {
        const auto size64 = be64(b, at + 8);
        if (!size64)
            return std::nullopt;
        size = *size64;
        box.header = 16;
    } else if (size == 0) {
        size = left;
    }
    // A size of at least the header keeps the subtraction below from wrapping and makes each step
    // of mp4_box_children advance, so its loop ends.
    if (size < box.header || size > left)
        return std::nullopt;
    box.size = static_cast<std::size_t>(size);
    box.body = b.subspan(at + box.header, box.size - box.header);
    return box;
}

// Returns the first direct child of that type; deeper levels need one call each.
std::optional<Mp4Box> child(Bytes body, std::string_view type) {
    for (Mp4Box& box : mp4_box_children(body))
        if (box.type == type)
            return std::move(box);
    return std::nullopt;
}

// The full-box field at `v1_offset` for version 1 and `v0_offset` otherwise.
std::optional<std::uint32_t> versioned_be32(Bytes body, std::size_t v0_offset,
                                            std::size_t v1_offset) {
    if (body.empty())
        return std::nullopt;
    // Version 1 boxes store their times in 64 bits, which pushes later fields further back.
    return be32(body, body[0] == 1 ? v1_offset : v0_offset);
}

std::uint32_t full_box_flags(Bytes body) {
    const auto word = be32(body, 0);
    // The word's top byte is the version, so the mask leaves the 24 flag bits. A body too short
    // for the word reads as no flags.
    return word ? *word & 0x00FF'FFFFu : 0;
}

bool add_checked(std::uint64_t& sum, std::uint64_t value) {
    // Tests before adding, so the sum is unchanged when false is returned.
    if (value > UINT64_MAX - sum)
        return false;
    sum += value;
    return true;
}

// tfhd flags and trun flags (ISO/IEC 14496-12, 8.8.7 and 8.8.8).
constexpr std::uint32_t kTfhdBaseDataOffset = 0x1;
constexpr std::uint32_t kTfhdSampleDescriptionIndex = 0x2;
constexpr std::uint32_t kTfhdDefaultSampleDuration = 0x8;
constexpr std::uint32_t kTrunDataOffset = 0x1;
constexpr std::uint32_t kTrunFirstSampleFlags = 0x4;
constexpr std::uint32_t kTrunSampleDuration = 0x100;
constexpr std::uint32_t kTrunSampleSize = 0x200;
constexpr std::uint32_t kTrunSampleFlags = 0x400;
constexpr std::uint32_t kTrunCompositionOffset = 0x800;

struct Tfhd {
    std::uint32_t track_id = 0;
    std::optional<std::uint32_t> default_duration;
};

std::optional<Tfhd> parse_tfhd(Bytes body) {
    const auto id = be32(body, 4);
    if (!id)
        return std::nullopt;
    const std::uint32_t flags = full_box_flags(body);
    Tfhd tfhd{*id, std::nullopt};
    // Optional fields are present only when flagged and come in flag order, so each one present
    // shifts the next. With flags 0xB the default duration sits at 8 + 8 + 4 = 20.
    std::size_t at = 8;
    if (flags & kTfhdBaseDataOffset)
        at += 8;
    if (flags & kTfhdSampleDescriptionIndex)
        at += 4;
    if (flags & kTfhdDefaultSampleDuration) {
        tfhd.default_duration = be32(body, at);
        if (!tfhd.default_duration)
            return std::nullopt;
    }
    return tfhd;
}

std::optional<std::uint64_t> parse_tfdt(Bytes body) {
    if (body.empty())
        return std::nullopt;
    // Version 1 carries a 64-bit decode time, other versions a 32-bit one that is widened on
    // return.
    if (body[0] == 1)
        return be64(body, 4);
    const auto base = be32(body, 4);
    if (!base)
        return std::nullopt;
    return *base;
}

// The summed sample durations of one trun; samples without their own duration
// take `default_duration`.
std::optional<std::uint64_t> trun_duration(Bytes body, std::uint64_t default_duration) {
    const auto count = be32(body, 4);
    if (!count)
        return std::nullopt;
    const std::uint32_t flags = full_box_flags(body);
    std::size_t at = 8;
    if (flags & kTrunDataOffset)
        at += 4;
    if (flags & kTrunFirstSampleFlags)
        at += 4;
    // Bytes per sample entry, 4 for each flagged field. Flags 0x301 give a first entry at 12 and
    // entries of 8 bytes, with the duration leading each entry.
    std::size_t entry = 0;
    for (std::uint32_t field :
         {kTrunSampleDuration, kTrunSampleSize, kTrunSampleFlags, kTrunCompositionOffset})
        if (flags & field)
            entry += 4;
    // Dividing avoids overflow from a large sample count. Passing this check proves that all
    // entries fit, which the unchecked dereference in the loop below depends on.
    if (at > body.size() || (entry > 0 && (body.size() - at) / entry < *count))
        return std::nullopt;

    // Without per-sample durations the total is a plain product: 48 samples of 512 make 24576. The
    // division rejects a product that would overflow 64 bits.
    if (!(flags & kTrunSampleDuration)) {
        if (default_duration != 0 && *count > UINT64_MAX / default_duration)
            return std::nullopt;
        return *count * default_duration;
    }
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < *count; ++i)
        if (!add_checked(sum, *be32(body, at + std::size_t{i} * entry)))
            return std::nullopt;
    return sum;
}

}  // namespace

std::vector<Mp4Box> mp4_box_children(std::span<const std::uint8_t> bytes) {
    std::vector<Mp4Box> boxes;
    std::size_t at = 0;
    // Stops at the first box that does not validate, including the end of the buffer, and keeps
    // the ones before it.
    while (auto box = box_at(bytes, at)) {
        // The size must be read before the box is moved into the vector.
        at += box->size;
        boxes.push_back(std::move(*box));
    }
    return boxes;
}

std::optional<VideoTrackMeta> parse_video_track_meta(std::span<const std::uint8_t> moov_body) {
    for (const Mp4Box& trak : mp4_box_children(moov_body)) {
        if (trak.type != "trak")
            continue;
        const auto mdia = child(trak.body, "mdia");
        if (!mdia)
            continue;
        const auto hdlr = child(mdia->body, "hdlr");
        // The handler type follows 4 bytes of version and flags and 4 more bytes; the size check
        // comes first so that the comparison stays inside the body.
        if (!hdlr || hdlr->body.size() < 12 ||
            !std::equal(hdlr->body.begin() + 8, hdlr->body.begin() + 12, "vide"))
            continue;
        const auto tkhd = child(trak.body, "tkhd");
        const auto mdhd = child(mdia->body, "mdhd");
        if (!tkhd || !mdhd)
            continue;
        // Both boxes start with version and flags, then two times. The wanted field is therefore
        // at 4 + 4 + 4 = 12 in version 0 and 4 + 8 + 8 = 20 in version 1.
        const auto id = versioned_be32(tkhd->body, 12, 20);
        const auto timescale = versioned_be32(mdhd->body, 12, 20);
        // A zero timescale cannot be used to turn ticks into seconds, so the search goes on to the
        // next trak.
        if (!id || !timescale || *timescale == 0)
            continue;
        return VideoTrackMeta{*id, *timescale};
    }
    return std::nullopt;
}

std::optional<FragmentTiming> parse_moof_track_timing(std::span<const std::uint8_t> moof_body,
                                                      std::uint32_t track_id) {
    for (const Mp4Box& traf : mp4_box_children(moof_body)) {
        if (traf.type != "traf")
            continue;
        const auto children = mp4_box_children(traf.body);
        // The tfhd is looked up before the other children are read, because it decides whether
        // this traf is the wanted track and supplies the default duration for its truns.
        const auto tfhd_box = std::find_if(children.begin(), children.end(),
                                           [](const Mp4Box& b) { return b.type == "tfhd"; });
        if (tfhd_box == children.end())
            continue;
        const auto tfhd = parse_tfhd(tfhd_box->body);
        if (!tfhd || tfhd->track_id != track_id)
            continue;

        std::optional<std::uint64_t> base;
        std::uint64_t duration = 0;
        // The first tfdt sets the start and the durations of all truns add up. One unreadable box
        // fails the whole result instead of giving a partial duration.
        for (const Mp4Box& box : children) {
            if (box.type == "tfdt" && !base) {
                base = parse_tfdt(box.body);
                if (!base)
                    return std::nullopt;
            } else if (box.type == "trun") {
                // A missing default counts as 0, so samples without any duration add nothing.
                const auto d = trun_duration(box.body, tfhd->default_duration.value_or(0));
                if (!d || !add_checked(duration, *d))
                    return std::nullopt;
            }
        }
        if (!base)
            return std::nullopt;
        return FragmentTiming{*base, duration};
    }
    return std::nullopt;
}

std::string build_empty_fmp4_fragment(std::uint32_t sequence) {
    std::uint8_t bytes[32] = {
        0, 0, 0, 24, 'm', 'o', 'o', 'f',  // moof
        0, 0, 0, 16, 'm', 'f', 'h', 'd',  // mfhd
        0, 0, 0, 0,  0,   0,   0,   0,    // version, flags, sequence_number
        0, 0, 0, 8,  'm', 'd', 'a', 't',  // mdat without payload
    };
    // The sequence number follows two 8-byte box headers and 4 bytes of version and flags: 8 + 8 +
    // 4 = 20.
    put_be32(bytes + 20, sequence);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

bool patch_moof_sequence_number(std::span<std::uint8_t> fragment, std::uint32_t sequence) {
    const Bytes bytes(fragment.data(), fragment.size());
    const auto moof = box_at(bytes, 0);
    if (!moof || moof->type != "moof")
        return false;
    const auto mfhd = child(moof->body, "mfhd");
    // Version, flags and sequence number take 8 bytes; anything shorter has no room for the write
    // below.
    if (!mfhd || mfhd->body.size() < 8)
        return false;
    // The body is a view into the fragment, so the pointer difference is its offset there. Adding
    // 4 skips version and flags.
    const auto at = static_cast<std::size_t>(mfhd->body.data() - bytes.data()) + 4;
    put_be32(fragment.data() + at, sequence);
    return true;
}

}  // namespace platform_media
