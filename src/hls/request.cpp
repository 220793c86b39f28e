/*
 * Turns request values and probe data into the keys and strings that the manager and the playlists
 * use. The key functions build on each other: file_key begins with session_key_prefix, session_key
 * extends file_key, and sid_of_session_key takes the sid back off its end. A change to the key
 * format must therefore be made in all of them.
 */
#include "hls/request.hpp"

#include "playability.hpp"

#include <platform_media/codecs.hpp>
#include <velta_base/ascii.hpp>

namespace velta::hls {

std::optional<std::string> parse_client_sid(std::string_view text) {
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return std::nullopt;
    }
    return std::string(text);
}

std::optional<AudioPick> select_audio(const ProbeInfo& probe,
                                      std::optional<std::int64_t> requested) {
    if (probe.audio.empty())
        return AudioPick{};
    // The sign is checked before the cast, which would turn -1 into a huge number. With two
    // tracks, 0 and 1 are taken; -1 or 2 falls through to the remux's choice.
    if (requested && *requested >= 0 &&
        static_cast<std::uint64_t>(*requested) < probe.audio.size()) {
        const auto i = static_cast<std::size_t>(*requested);
        return AudioPick{i, iequals_ascii(probe.audio[i].codec, "aac")};
    }
    auto choice = remux_audio_choice(probe);
    if (!choice)
        return std::nullopt;
    return AudioPick{choice->index, choice->copy};
}

std::string file_key(const MediaFile& file) {
    return file.id + ":" + std::to_string(file.size) + "." + std::to_string(file.mtime);
}

std::string session_key_prefix(const MediaFile& file) {
    // The colon keeps id "ab" from matching the keys of "abc".
    return file.id + ":";
}

std::string session_key(const MediaFile& file, const AudioPick& audio,
                        const std::optional<std::string>& sid) {
    std::string key = file_key(file) + ":a" + std::to_string(audio.index.value_or(0));
    if (sid)
        key += ":" + *sid;
    return key;
}

std::optional<std::string_view> sid_of_session_key(std::string_view key) {
    // "<id>:<size>.<mtime>:a<n>" has two colons; a sid is after a third.
    std::size_t at = 0;
    // "f:10.5:a0:tv" gives "tv"; "f:10.5:a0" runs out of colons and gives nothing. This relies on
    // ids without a colon. The result points into key, so it lives no longer than that text.
    for (int i = 0; i < 3; ++i) {
        at = key.find(':', at);
        if (at == std::string_view::npos)
            return std::nullopt;
        ++at;
    }
    return key.substr(at);
}

std::string query_suffix_of(std::string_view exp, std::string_view sig,
                            std::optional<std::size_t> audio,
                            const std::optional<std::string>& sid) {
    // Nothing is percent-encoded here; a sid from parse_client_sid needs no encoding.
    std::string q = "exp=" + std::string(exp) + "&sig=" + std::string(sig);
    if (audio)
        q += "&audio=" + std::to_string(*audio);
    if (sid)
        q += "&sid=" + *sid;
    return q;
}

platform_media::MasterAttrs master_attrs_for(std::uint64_t file_size, const ProbeInfo& probe,
                                             bool with_audio) {
    platform_media::MasterAttrs attrs;
    attrs.bandwidth = platform_media::estimate_bandwidth(file_size, probe.duration_sec);
    if (!probe.video)
        return attrs;
    const VideoTrack& v = *probe.video;
    // Both sizes are set or neither, so a half-known resolution is left out.
    if (v.width && v.height && *v.width > 0 && *v.height > 0) {
        attrs.width = v.width;
        attrs.height = v.height;
    }
    attrs.frame_rate = v.fps;
    const std::string_view transfer = v.transfer ? std::string_view(*v.transfer) : "";
    // A missing or other transfer counts as SDR.
    attrs.video_range = transfer == "smpte2084" ? "PQ" : transfer == "arib-std-b67" ? "HLG" : "SDR";
    // An unknown bit depth counts as 8.
    attrs.codecs =
        platform_media::master_codecs(v.codec, v.bit_depth.value_or(8) >= 10, with_audio);
    return attrs;
}

}  // namespace velta::hls
