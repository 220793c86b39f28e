// Codec and container names as the streaming path needs them: one spelling per
// video codec, which codecs the HLS remux can carry or decode, and the CODECS
// attribute of an HLS master playlist (RFC 8216, 4.4.6.2). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform_media {

// "h264"/"avc"/"avc1" -> "h264", "hevc"/"h265"/"hvc1"/"hev1" -> "hevc",
// "vp9"/"vp09" -> "vp9", "av1"/"av01" -> "av1" (trimmed, ASCII case ignored);
// any other name comes back trimmed and unchanged.
std::string normalize_video_codec(std::string_view codec);

bool is_hevc_video_codec(std::string_view codec);

// Video codecs that fragmented-MP4 HLS segments can carry: h264, hevc, vp9, av1.
bool is_hls_supported_video_codec(std::string_view codec);

// Audio codecs the remux can decode (and so copy or transcode): the AAC, Dolby,
// DTS, lossless and MPEG families, Opus, Vorbis and every "pcm_" format.
bool is_decodable_audio_codec(std::string_view codec);

// Whether the file's keyframe index can be read from its header: the path ends
// with ".mkv", ".webm", ".mp4" or ".mov", ASCII case ignored.
bool is_headered_container(std::string_view path);

// The CODECS value for a video codec, its bit depth class and whether an AAC
// audio rendition goes with it (",mp4a.40.2" appended); nothing for a codec
// outside h264, hevc, vp9 and av1.
std::optional<std::string> master_codecs(std::string_view video_codec, bool ten_bit,
                                         bool with_audio);

}  // namespace platform_media
