// What a device can play: from a file's ProbeInfo and the decoders a device
// declares, whether the file plays unchanged ("direct"), only through the HLS
// remux, or not at all, and which audio track to use; plus the human-readable
// pieces of a source (quality label, audio labels, chapter markers) and the
// owner-facing reasons a file does not play. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "probe_parse.hpp"
#include "source_protocol/wire.hpp"

namespace velta {

// Lower-case names a device decodes: ffprobe video and audio codec names and
// container names ("mp4", "mkv", ...). Membership is exact string equality.
struct DecoderProfile {
    std::vector<std::string> video;
    std::vector<std::string> audio;
    std::vector<std::string> containers;

    // h264, aac, mp4: what applies when a device declares nothing.
    static const DecoderProfile& default_profile();
    // What most televisions decode; the not-playing report judges against it.
    static const DecoderProfile& typical_tv();
};

// A language tag reduced for comparison: trimmed, cut at the first "-" or "_",
// lower-cased (ASCII), three-letter codes of the common languages made
// two-letter ("rus" -> "ru"); nothing for an absent, empty or "und" tag.
std::optional<std::string> normalize_language(std::optional<std::string_view> lang);

// A null profile stands for DecoderProfile::default_profile().

// Direct-playable or remux-playable, with no preferred language.
bool plays_here(const ProbeInfo& probe, const DecoderProfile* profile = nullptr);

// Whether the file plays unchanged: a known container, video and default audio
// track the device decodes, and no other track the preferred language selects.
bool plays_direct(const ProbeInfo& probe, const DecoderProfile* profile = nullptr,
                  std::optional<std::string_view> preferred_lang = std::nullopt);

// Whether the file plays through the HLS remux: the device decodes the video,
// the segments can carry it, and the audio (if any) can be decoded.
bool plays_remuxed(const ProbeInfo& probe, const DecoderProfile* profile = nullptr);

// The audio track a preferred language selects among the tracks the device or
// the remux can decode: the first such track in that language marked default,
// else the first in that language; without a match, or without a language, the
// first track marked default, else 0.
std::size_t ui_audio_ordinal(const ProbeInfo& probe, const DecoderProfile& profile,
                             std::optional<std::string_view> preferred_lang);

struct AudioChoice {
    std::size_t index = 0;  // into ProbeInfo::audio
    bool copy = false;      // AAC: copied into the stream; otherwise transcoded
    bool operator==(const AudioChoice&) const = default;
};

// The audio track the remux uses, among the decodable ones: preferring the
// language (default-marked first), then the default-marked track, then the
// first; nothing when no track is decodable.
std::optional<AudioChoice> remux_audio_choice(
    const ProbeInfo& probe, std::optional<std::string_view> preferred_lang = std::nullopt);

// "EAC3 · en · 5.1": codec, language and channel layout, those known.
std::string audio_label(const AudioTrack& track);

// The probe's chapters as markers, each kind ("recap", "intro", "credits",
// "chapter") read from its title.
std::vector<source_protocol::SourceChapter> chapters_of(const ProbeInfo& probe);

struct SourceDescription {
    std::string quality_label;  // "1080p · MKV", or the container alone
    std::string audio_summary;  // audio labels joined with " / "
    std::vector<source_protocol::SourceChapter> chapters;
};

// What a source shows of the file: chapters_of, with a short last chapter at
// the very end of a long file marked as credits.
SourceDescription describe_source(const ProbeInfo& probe);

// One reason a file does not play: "unreadable", "container", "video" or
// "audio", with the display name of what is not decoded.
struct WhyNot {
    std::string reason;
    std::optional<std::string> detail;
    bool operator==(const WhyNot&) const = default;

    nlohmann::ordered_json to_json_value() const;
};

// Empty when the file plays for the profile; otherwise "unreadable" alone, or
// each of "container", "video", "audio" that the profile does not decode.
std::vector<WhyNot> why_not_playing(const ProbeInfo& probe, const DecoderProfile& profile);

// How a codec is shown to the owner: "TrueHD", "MPEG-4", "VC-1", ...; any
// other name upper-cased.
std::string codec_display_name(std::string_view codec);

struct FileNames {
    std::string name;                   // the last path component
    std::optional<std::string> folder;  // its folder, or the series folder above a season folder
    bool operator==(const FileNames&) const = default;
};

// The names a file is shown with, from its path relative to its media root.
FileNames names_of(std::string_view rel);

}  // namespace velta
