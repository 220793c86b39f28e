// What one HLS request resolves to before any media is made: the client's
// session id, the audio track, the session key, the query every playlist URI
// carries, and the master playlist's attributes. Pure functions.
#pragma once

#include "media_file.hpp"
#include "probe_parse.hpp"

#include <platform_media/segment_plan.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta::hls {

// 1 to 32 ASCII letters, digits, "-" or "_"; nothing for any other text.
std::optional<std::string> parse_client_sid(std::string_view text);

// The audio track a session carries; no index when the file has no audio.
struct AudioPick {
    std::optional<std::size_t> index;  // into ProbeInfo::audio
    bool copy = false;                 // AAC is copied, anything else made AAC
    bool operator==(const AudioPick&) const = default;
};

// The requested track when it exists, else the remux's own choice; nothing
// when the file has audio but none of it can be decoded.
std::optional<AudioPick> select_audio(const ProbeInfo& probe,
                                      std::optional<std::int64_t> requested);

// The key of a file's plan: it changes when the file does.
std::string file_key(const MediaFile& file);
// "<id>:<size>.<mtime>:a<audio index>", then ":<sid>" with a client sid.
std::string session_key(const MediaFile& file, const AudioPick& audio,
                        const std::optional<std::string>& sid);
// The client sid a session key ends with, if any.
std::optional<std::string_view> sid_of_session_key(std::string_view key);
// The sessions of one file have keys that begin with this.
std::string session_key_prefix(const MediaFile& file);

// "exp=<exp>&sig=<sig>", then "&audio=<index>" with the session's audio track
// and "&sid=<sid>" with a sid.
std::string query_suffix_of(std::string_view exp, std::string_view sig,
                            std::optional<std::size_t> audio,
                            const std::optional<std::string>& sid);

platform_media::MasterAttrs master_attrs_for(std::uint64_t file_size, const ProbeInfo& probe,
                                             bool with_audio);

}  // namespace velta::hls
