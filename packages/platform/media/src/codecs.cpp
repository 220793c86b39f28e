/*
 * Maps codec names in their various spellings onto one canonical name and answers questions about
 * them from fixed tables. The video functions go through normalize_video_codec first, so an alias
 * added to kVideoAliases reaches them together; audio names are only trimmed and lowercased before
 * the lookup.
 */
#include "platform_media/codecs.hpp"

#include <velta_base/ascii.hpp>

#include <algorithm>
#include <iterator>

namespace platform_media {

namespace {

struct Alias {
    std::string_view name;
    std::string_view canonical;
};

constexpr Alias kVideoAliases[] = {
    {"h264", "h264"}, {"avc", "h264"},  {"avc1", "h264"}, {"hevc", "hevc"},
    {"h265", "hevc"}, {"hvc1", "hevc"}, {"hev1", "hevc"}, {"vp9", "vp9"},
    {"vp09", "vp9"},  {"av1", "av1"},   {"av01", "av1"},
};

constexpr std::string_view kDecodableAudio[] = {
    "aac",  "aac_latm", "ac3",    "eac3", "dca", "dts",      "truehd", "mlp",
    "flac", "opus",     "vorbis", "mp2",  "mp3", "mp3float", "alac",
};

// One row per canonical video codec; the codec field must match a canonical name from
// kVideoAliases, or master_codecs cannot find the row.
struct MasterCodecs {
    std::string_view codec;
    std::string_view eight_bit;
    std::string_view ten_bit;
};

constexpr MasterCodecs kMasterCodecs[] = {
    {"h264", "avc1.640028", "avc1.6e0028"},
    {"hevc", "hvc1.1.6.L120.90", "hvc1.2.4.L153.B0"},
    {"vp9", "vp09.00.10.08", "vp09.02.10.10"},
    {"av1", "av01.0.08M.08", "av01.0.08M.10"},
};

}  // namespace

std::string normalize_video_codec(std::string_view codec) {
    const std::string_view trimmed = velta::trim_ascii(codec);
    const std::string lowered = velta::to_lower_ascii(trimmed);
    // Matching ignores case and outer whitespace: " HEV1 " becomes "hevc".
    for (const Alias& alias : kVideoAliases)
        if (alias.name == lowered)
            return std::string(alias.canonical);
    // An unknown name comes back trimmed but in its original case, so it matches none of the
    // canonical names compared against below.
    return std::string(trimmed);
}

bool is_hevc_video_codec(std::string_view codec) {
    return normalize_video_codec(codec) == "hevc";
}

bool is_hls_supported_video_codec(std::string_view codec) {
    const std::string name = normalize_video_codec(codec);
    return name == "h264" || name == "hevc" || name == "vp9" || name == "av1";
}

bool is_decodable_audio_codec(std::string_view codec) {
    const std::string name = velta::to_lower_ascii(velta::trim_ascii(codec));
    // The whole pcm_ family is accepted by prefix; other names must match a table entry exactly.
    return name.starts_with("pcm_") ||
           std::find(std::begin(kDecodableAudio), std::end(kDecodableAudio), name) !=
               std::end(kDecodableAudio);
}

bool is_headered_container(std::string_view path) {
    const std::string lowered = velta::to_lower_ascii(path);
    return lowered.ends_with(".mkv") || lowered.ends_with(".webm") || lowered.ends_with(".mp4") ||
           lowered.ends_with(".mov");
}

std::optional<std::string> master_codecs(std::string_view video_codec, bool ten_bit,
                                         bool with_audio) {
    const std::string name = normalize_video_codec(video_codec);
    for (const MasterCodecs& row : kMasterCodecs) {
        if (row.codec != name)
            continue;
        std::string out(ten_bit ? row.ten_bit : row.eight_bit);
        // The audio entry is the same whatever the source audio was: eight-bit "avc" with audio
        // gives "avc1.640028,mp4a.40.2".
        if (with_audio)
            out += ",mp4a.40.2";
        return out;
    }
    // No row means no codec string, rather than a guessed one.
    return std::nullopt;
}

}  // namespace platform_media
