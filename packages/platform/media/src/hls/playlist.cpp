// HLS playlists as RFC 8216 writes them. Numbers go through std::to_chars so
// that the text never depends on the process locale.
#include "platform_media/segment_plan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace platform_media {
namespace {

void append_fixed(std::string& out, double value, int decimals) {
    char buf[400];  // the longest fixed rendering of a finite double fits
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // On a conversion error nothing is appended.
    if (r.ec == std::errc())
        out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so this conversion cannot run out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_uri(std::string& out, std::string_view name, std::optional<std::string_view> query) {
    out.append(name);
    // A query that is present but empty still adds the "?".
    if (query) {
        out.push_back('?');
        out.append(*query);
    }
}

}  // namespace

std::string render_vod_playlist(const SegmentPlan& plan, std::optional<std::string_view> query) {
    std::string out;
    // An entry such as "#EXTINF:6.006000," with "seg-00012.m4s" takes 32 bytes with its line
    // breaks, which leaves 32 per span for a query. A longer query only costs reallocations.
    out.reserve(plan.spans.size() * 64 + 256);
    out.append("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:");
    append_uint(out, std::max<std::uint64_t>(plan.target_duration, 1));
    out.append(
        "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
        "#EXT-X-MAP:URI=\"");
    // The init segment gets the same query as the media segments.
    append_uri(out, "init.mp4", query);
    out.append("\"\n");
    for (const SegmentSpan& span : plan.spans) {
        out.append("#EXTINF:");
        // The floor keeps a zero or negative span from being written as such: 0 becomes
        // "0.001000".
        append_fixed(out, std::max(span.duration, 0.001), 6);
        out.append(",\n");
        append_uri(out, segment_name(span.index), query);
        out.push_back('\n');
    }
    out.append("#EXT-X-ENDLIST\n");
    return out;
}

std::string build_master_playlist(std::string_view stream_uri, const MasterAttrs& attrs) {
    std::string out;
    out.reserve(256 + stream_uri.size());
    out.append(
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=");
    // The attribute is always written, so an unknown bandwidth of 0 becomes 1.
    append_uint(out, std::max<std::uint64_t>(attrs.bandwidth, 1));
    // The resolution needs both sides; one missing or zero dimension leaves out the whole
    // attribute.
    if (attrs.width.value_or(0) > 0 && attrs.height.value_or(0) > 0) {
        out.append(",RESOLUTION=");
        append_uint(out, *attrs.width);
        out.push_back('x');
        append_uint(out, *attrs.height);
    }
    // Zero, negative and non-finite rates are left out; 24000/1001 is written as "23.976".
    if (attrs.frame_rate && *attrs.frame_rate > 0 && std::isfinite(*attrs.frame_rate)) {
        out.append(",FRAME-RATE=");
        append_fixed(out, *attrs.frame_rate, 3);
    }
    // This value is an enumerated string and goes unquoted, while the codec list below needs
    // quotes because its commas would otherwise end the attribute.
    if (attrs.video_range && !attrs.video_range->empty()) {
        out.append(",VIDEO-RANGE=");
        out.append(*attrs.video_range);
    }
    if (attrs.codecs && !attrs.codecs->empty()) {
        out.append(",CODECS=\"");
        out.append(*attrs.codecs);
        out.push_back('"');
    }
    out.push_back('\n');
    // The URI has to be on the line right after its STREAM-INF tag, since the tag applies to the
    // line that follows it.
    out.append(stream_uri);
    out.push_back('\n');
    return out;
}

}  // namespace platform_media
