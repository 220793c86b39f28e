// Hand-built Matroska elements and MP4 boxes for parser tests.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace container_builder {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `v` as `len` big-endian bytes.
inline Bytes be(std::uint64_t v, std::size_t len) {
    Bytes out(len);
    for (std::size_t i = 0; i < len && i < 8; ++i)
        out[len - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// The fewest big-endian bytes holding `v` (at least one).
inline Bytes be_min(std::uint64_t v) {
    std::size_t len = 1;
    while (len < 8 && (v >> (8 * len)) != 0)
        ++len;
    return be(v, len);
}

// --- EBML ---

// An element with its size in the shortest form, or in 8 bytes when `wide`.
inline Bytes el(std::uint32_t id, const Bytes& body, bool wide = false) {
    Bytes out = be_min(id);
    const std::uint64_t n = body.size();
    Bytes size;
    if (!wide && n < 0x7F)
        size = {static_cast<std::uint8_t>(0x80 | n)};
    else if (!wide && n < 0x3FFF)
        size = {static_cast<std::uint8_t>(0x40 | (n >> 8)), static_cast<std::uint8_t>(n)};
    else
        size = cat({{0x01}, be(n, 7)});
    return cat({out, size, body});
}

// An element whose size field says "unknown".
inline Bytes el_unknown(std::uint32_t id, const Bytes& body) {
    return cat({be_min(id), {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, body});
}

inline Bytes uint_el(std::uint32_t id, std::uint64_t v) {
    return el(id, be_min(v));
}
inline Bytes float4_el(std::uint32_t id, float v) {
    return el(id, be(std::bit_cast<std::uint32_t>(v), 4));
}
inline Bytes float8_el(std::uint32_t id, double v) {
    return el(id, be(std::bit_cast<std::uint64_t>(v), 8));
}

inline constexpr std::uint32_t kEbml = 0x1A45DFA3;
inline constexpr std::uint32_t kSegment = 0x18538067;
inline constexpr std::uint32_t kSeekHead = 0x114D9B74;
inline constexpr std::uint32_t kSeek = 0x4DBB;
inline constexpr std::uint32_t kSeekId = 0x53AB;
inline constexpr std::uint32_t kSeekPosition = 0x53AC;
inline constexpr std::uint32_t kInfo = 0x1549A966;
inline constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
inline constexpr std::uint32_t kDuration = 0x4489;
inline constexpr std::uint32_t kTracks = 0x1654AE6B;
inline constexpr std::uint32_t kTrackEntry = 0xAE;
inline constexpr std::uint32_t kTrackNumber = 0xD7;
inline constexpr std::uint32_t kTrackType = 0x83;
inline constexpr std::uint32_t kCues = 0x1C53BB6B;
inline constexpr std::uint32_t kCuePoint = 0xBB;
inline constexpr std::uint32_t kCueTime = 0xB3;
inline constexpr std::uint32_t kCueTrackPositions = 0xB7;
inline constexpr std::uint32_t kCueTrack = 0xF7;
inline constexpr std::uint32_t kCluster = 0x1F43B675;
inline constexpr std::uint32_t kVoid = 0xEC;

inline Bytes ebml_header() {
    return el(kEbml, uint_el(0x4282, 0x6D6174726F736B61));  // DocType, any bytes
}

// A Seek entry whose position always takes 8 bytes, so that a SeekHead's
// length does not depend on the positions in it.
inline Bytes seek(std::uint32_t id, std::uint64_t position) {
    return el(kSeek, cat({el(kSeekId, be_min(id)), el(kSeekPosition, be(position, 8))}));
}

inline Bytes track(std::uint64_t number, std::uint64_t type) {
    return el(kTrackEntry, cat({uint_el(kTrackNumber, number), uint_el(kTrackType, type)}));
}

inline Bytes cue(std::uint64_t time, std::initializer_list<std::uint64_t> tracks) {
    Bytes body = uint_el(kCueTime, time);
    for (std::uint64_t t : tracks)
        body = cat({body, el(kCueTrackPositions, uint_el(kCueTrack, t))});
    return el(kCuePoint, body);
}

// A cluster of `n` filler bytes (its content is never read).
inline Bytes cluster(std::size_t n) {
    return el(kCluster, Bytes(n, 0x00), true);
}

// --- MP4 ---

inline Bytes box(std::string_view type, const Bytes& body) {
    return cat({be(body.size() + 8, 4), Bytes(type.begin(), type.end()), body});
}

inline Bytes full_box(std::string_view type, std::uint8_t version, const Bytes& rest) {
    return box(type, cat({{version, 0, 0, 0}, rest}));
}

// mvhd version 0: timescale at body offset 12, duration at 16.
inline Bytes mvhd(std::uint32_t timescale, std::uint32_t duration) {
    return full_box("mvhd", 0, cat({be(0, 8), be(timescale, 4), be(duration, 4), Bytes(80, 0)}));
}

// A trak with hdlr `handler`, mdhd `timescale` and the given stbl children.
inline Bytes trak(std::string_view handler, std::uint32_t timescale, const Bytes& stbl_children) {
    Bytes hdlr =
        full_box("hdlr", 0, cat({be(0, 4), Bytes(handler.begin(), handler.end()), Bytes(12, 0)}));
    Bytes mdhd = full_box("mdhd", 0, cat({be(0, 8), be(timescale, 4), be(0, 4), be(0, 4)}));
    Bytes minf = box("minf", box("stbl", stbl_children));
    return box("trak", box("mdia", cat({mdhd, hdlr, minf})));
}

// stts from (sample count, sample delta) runs; `count` overrides the entry count.
inline Bytes stts(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> runs,
                  std::optional<std::uint32_t> count = std::nullopt) {
    Bytes body = be(count.value_or(static_cast<std::uint32_t>(runs.size())), 4);
    for (auto [n, delta] : runs)
        body = cat({body, be(n, 4), be(delta, 4)});
    return full_box("stts", 0, body);
}

inline Bytes stss(std::initializer_list<std::uint32_t> samples,
                  std::optional<std::uint32_t> count = std::nullopt) {
    Bytes body = be(count.value_or(static_cast<std::uint32_t>(samples.size())), 4);
    for (auto s : samples)
        body = cat({body, be(s, 4)});
    return full_box("stss", 0, body);
}

}  // namespace container_builder
