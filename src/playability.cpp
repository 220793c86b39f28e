/*
 * Judges from a file's probe whether a decoder profile can play it, directly or remuxed, and turns
 * the same probe into labels and chapter markers. plays_direct tests container, video and the
 * audio track that would be chosen, plays_remuxed drops the container test, and why_not_playing
 * explains a file that fails both. Languages are compared after normalize_language, so "rus", "ru"
 * and "RU-ru" agree. describe_source builds the quality and audio texts and sorts chapters into
 * kinds by title, then by position. Apart from constant tables, profiles and regexes built on
 * first use, no state is kept between calls.
 */
#include "playability.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "matching/path_reading.hpp"
#include "matching/regex.hpp"
#include "matching/text_scan.hpp"
#include "platform_media/codecs.hpp"
#include "text.hpp"

namespace velta {

namespace {

using source_protocol::SourceChapter;

// Pairs a three-letter language code with its two-letter form; both views point at string
// literals.
struct LanguageCode {
    std::string_view three;
    std::string_view two;
};

// Languages with two three-letter codes are listed under both, so "deu" and "ger" both become
// "de". Codes not listed here are passed on as they are by the callers.
constexpr LanguageCode kLanguageCodes[] = {
    {"rus", "ru"}, {"eng", "en"}, {"ukr", "uk"}, {"bel", "be"}, {"deu", "de"}, {"ger", "de"},
    {"fra", "fr"}, {"fre", "fr"}, {"spa", "es"}, {"ita", "it"}, {"por", "pt"}, {"pol", "pl"},
    {"kaz", "kk"}, {"est", "et"}, {"jpn", "ja"}, {"kor", "ko"}, {"zho", "zh"}, {"chi", "zh"},
    {"tur", "tr"}, {"hin", "hi"}, {"ara", "ar"}, {"nld", "nl"}, {"dut", "nl"}, {"swe", "sv"},
    {"nor", "no"}, {"dan", "da"}, {"fin", "fi"}, {"ces", "cs"}, {"cze", "cs"}, {"hun", "hu"},
    {"ell", "el"}, {"gre", "el"}, {"heb", "he"}, {"tha", "th"}, {"ron", "ro"}, {"rum", "ro"},
    {"bul", "bg"}, {"srp", "sr"}, {"hrv", "hr"}, {"lit", "lt"}, {"lav", "lv"},
};

// The two-letter code of a lower-case three-letter one in the table.
std::optional<std::string_view> two_letter(std::string_view lowered) {
    for (const LanguageCode& code : kLanguageCodes)
        if (code.three == lowered)
            return code.two;
    return std::nullopt;
}

// Changes the bytes a to z alone, so multi-byte UTF-8 survives and the locale has no say.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// An exact, case-sensitive match: codec and container names must be spelled as in the profile, in
// lower case.
bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

const DecoderProfile& or_default(const DecoderProfile* profile) {
    return profile != nullptr ? *profile : DecoderProfile::default_profile();
}

// Callers test this before they use probe.video->, which would otherwise read an empty optional.
bool readable(const ProbeInfo& probe) {
    return probe.video.has_value() && probe.container != Container::other;
}

// The first track marked default, else the first track.
std::size_t default_track(const ProbeInfo& probe) {
    for (std::size_t i = 0; i < probe.audio.size(); ++i)
        if (probe.audio[i].default_)
            return i;
    // Also the answer for a file without audio, so check that probe.audio is not empty before
    // indexing with it.
    return 0;
}

// An underscore counts as part of a word, so "op" in "my_op" does not stand alone.
bool is_word_char_before(std::string_view s, std::size_t pos) {
    return pos > 0 && (s[pos - 1] == '_' || text_scan::alnum_before(s, pos));
}

bool is_word_char_at(std::string_view s, std::size_t pos) {
    return pos < s.size() && (s[pos] == '_' || text_scan::alnum_at(s, pos));
}

// Whether some match of `re` in `text` stands as a whole word.
bool has_word_match(const Regex& re, std::string_view text) {
    // The boundaries are tested outside the pattern. In "Opera" the match "Op" is followed by a
    // letter and is dropped, while in "OP 1" it counts. A later match can still succeed after an
    // earlier one is dropped.
    for (const Match& m : re.find_all(text))
        if (!is_word_char_before(text, m.start()) && !is_word_char_at(text, m.end()))
            return true;
    return false;
}

const Regex& recap_re() {
    static const Regex re("(?i)(?:recap|previously|ранее|раніше)");
    return re;
}

// Opening credits («Начальные титры», «Вступні титри») are an intro, although
// "титры" alone means the end credits. The phrases come first because the
// leftmost alternative wins and "вступ" would take the start of "вступні".
const Regex& intro_re() {
    static const Regex re(
        R"((?i)(?:(?:начальные|вступительные|открывающие)\s+титры|(?:початкові|вступні)\s+титри|)"
        R"(intro|opening|op|title|titles|заставка|вступление|вступ))");
    return re;
}

// Short alternatives such as "ed" rely on has_word_match; searched for directly, they would also
// hit inside words like "failed".
const Regex& credits_re() {
    static const Regex re(R"((?i)(?:credits|ending|ed|outro|end\s*card|титры|титри))");
    return re;
}

// The order decides titles that fit several patterns: «Начальные титры» also contains the credits
// word, so intro has to be tried before credits. An empty or unmatched title gives "chapter", the
// one kind mark_closing_credits may change.
std::string chapter_kind(std::string_view title) {
    if (has_word_match(recap_re(), title))
        return "recap";
    if (has_word_match(intro_re(), title))
        return "intro";
    if (has_word_match(credits_re(), title))
        return "credits";
    return "chapter";
}

// Three channels read as 2.1 and six as 5.1; a count without a case, such as 4, becomes "4ch".
std::string channel_layout(std::uint32_t channels) {
    switch (channels) {
        case 1:
            return "1.0";
        case 2:
            return "2.0";
        case 3:
            return "2.1";
        case 6:
            return "5.1";
        case 7:
            return "6.1";
        case 8:
            return "7.1";
        default:
            return std::to_string(channels) + "ch";
    }
}

constexpr std::string_view kPartSeparator = " · ";

// The last chapter of a file longer than ten minutes, reaching its last five
// seconds and at most three minutes long, is taken to be the end credits.
void mark_closing_credits(std::vector<SourceChapter>& chapters,
                          std::optional<double> duration_sec) {
    // A file of exactly 600 seconds does not count as longer than ten minutes, and one of unknown
    // length is left alone.
    if (chapters.empty() || !duration_sec || *duration_sec <= 600.0)
        return;
    SourceChapter& last = chapters.back();
    // For a 3000-second file, a last chapter from 2880 to 2996 qualifies: it ends after 2995 and
    // lasts 116 seconds. A kind already taken from the title is kept.
    if (last.kind == "chapter" && static_cast<double>(last.end_sec) >= *duration_sec - 5.0 &&
        last.end_sec - last.start_sec <= 180)
        last.kind = "credits";
}

// Returns at least one part, even for an empty path, which lets names_of call back() without a
// check. The parts point into `rel`.
std::vector<std::string_view> split_path(std::string_view rel) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t slash = rel.find('/');
        parts.push_back(rel.substr(0, slash));
        if (slash == std::string_view::npos)
            return parts;
        rel.remove_prefix(slash + 1);
    }
}

}  // namespace

// The profile used when a caller passes none. It is built once and lives until the program ends,
// so references to it stay valid.
const DecoderProfile& DecoderProfile::default_profile() {
    static const DecoderProfile profile{{"h264"}, {"aac"}, {"mp4"}};
    return profile;
}

// Wider than the default: an mkv with hevc and ac3 fits here, while default_profile refuses its
// container, video and audio.
const DecoderProfile& DecoderProfile::typical_tv() {
    static const DecoderProfile profile{
        {"h264", "hevc"}, {"aac", "ac3", "eac3", "mp3"}, {"mp4", "mkv", "webm"}};
    return profile;
}

// Reduces a tag to a comparable form: "pt-BR" becomes "pt" and "ENG" becomes "en", while an
// unlisted "xyz" stays "xyz". Blank tags and "und" become nullopt, so they count as no language at
// all.
std::optional<std::string> normalize_language(std::optional<std::string_view> lang) {
    if (!lang)
        return std::nullopt;
    std::string_view s = trim(*lang);
    s = trim(s.substr(0, s.find_first_of("-_")));
    std::string lowered = to_lower_ascii(s);
    if (lowered.empty() || lowered == "und")
        return std::nullopt;
    if (auto two = two_letter(lowered))
        return std::string(*two);
    return lowered;
}

// Picks the track for a preferred language. Among the tracks that match and can be decoded, one
// marked default wins at once, otherwise the first; with no preference or no match it falls back
// to the file's default track.
std::size_t ui_audio_ordinal(const ProbeInfo& probe, const DecoderProfile& profile,
                             std::optional<std::string_view> preferred_lang) {
    const std::size_t fallback = default_track(probe);
    const auto wanted = normalize_language(preferred_lang);
    if (!wanted)
        return fallback;
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < probe.audio.size(); ++i) {
        const AudioTrack& track = probe.audio[i];
        // `wanted` holds a value here, so a track without a usable language never matches.
        if (normalize_language(track.lang) != wanted)
            continue;
        // A codec passes when either the profile or the platform's own decoder handles it.
        if (!has(profile.audio, track.codec) &&
            !platform_media::is_decodable_audio_codec(track.codec))
            continue;
        if (track.default_)
            return i;
        if (!first)
            first = i;
    }
    return first.value_or(fallback);
}

// Direct play needs the chosen track to be the file's default one, so a preference that selects
// another track rules it out. Files without audio are refused here but can still pass
// plays_remuxed.
bool plays_direct(const ProbeInfo& probe, const DecoderProfile* profile,
                  std::optional<std::string_view> preferred_lang) {
    const DecoderProfile& p = or_default(profile);
    if (!readable(probe) || !has(p.containers, container_name(probe.container)) ||
        !has(p.video, probe.video->codec) || probe.audio.empty())
        return false;
    const std::size_t d = default_track(probe);
    if (ui_audio_ordinal(probe, p, preferred_lang) != d)
        return false;
    return has(p.audio, probe.audio[d].codec);
}

// Neither the container nor the profile's audio list is consulted: the video codec must suit both
// the profile and HLS, and one decodable audio track is enough. A silent file passes too.
bool plays_remuxed(const ProbeInfo& probe, const DecoderProfile* profile) {
    const DecoderProfile& p = or_default(profile);
    if (!readable(probe) || !has(p.video, probe.video->codec) ||
        !platform_media::is_hls_supported_video_codec(probe.video->codec))
        return false;
    return probe.audio.empty() ||
           std::any_of(probe.audio.begin(), probe.audio.end(), [](const AudioTrack& t) {
               return platform_media::is_decodable_audio_codec(t.codec);
           });
}

bool plays_here(const ProbeInfo& probe, const DecoderProfile* profile) {
    return plays_direct(probe, profile) || plays_remuxed(probe, profile);
}

// Walks the tracks once and remembers four candidates, skipping codecs that cannot be decoded.
// Given decodable tracks eng (default), rus and rus (default), a wish for "ru" picks index 2 and a
// wish for "de" falls back to index 0.
std::optional<AudioChoice> remux_audio_choice(const ProbeInfo& probe,
                                              std::optional<std::string_view> preferred_lang) {
    const auto wanted = normalize_language(preferred_lang);
    std::optional<std::size_t> wanted_default, wanted_first, any_default, any_first;
    for (std::size_t i = 0; i < probe.audio.size(); ++i) {
        const AudioTrack& track = probe.audio[i];
        if (!platform_media::is_decodable_audio_codec(track.codec))
            continue;
        // Without the test of `wanted`, two empty optionals would compare equal and untagged
        // tracks would look like a language match.
        if (wanted && normalize_language(track.lang) == wanted) {
            if (track.default_ && !wanted_default)
                wanted_default = i;
            if (!wanted_first)
                wanted_first = i;
        }
        if (track.default_ && !any_default)
            any_default = i;
        if (!any_first)
            any_first = i;
    }
    const auto pick = wanted_default ? wanted_default
                      : wanted_first ? wanted_first
                      : any_default  ? any_default
                                     : any_first;
    // Reached with no candidate when the file has no audio or none that can be decoded.
    if (!pick)
        return std::nullopt;
    return AudioChoice{*pick, iequals_ascii(probe.audio[*pick].codec, "aac")};
}

// Joins the codec, language and channel parts that are known: ac3, "rus" and 6 channels give "AC3
// · ru · 5.1". The whole tag is looked up, so "pt-BR" is shown as written.
std::string audio_label(const AudioTrack& track) {
    std::string out = upper_ascii(track.codec);
    if (track.lang && !track.lang->empty()) {
        const std::string lowered = to_lower_ascii(*track.lang);
        if (lowered != "und") {
            out += kPartSeparator;
            const auto two = two_letter(lowered);
            out += two ? *two : std::string_view(*track.lang);
        }
    }
    if (track.channels && *track.channels != 0) {
        out += kPartSeparator;
        out += channel_layout(*track.channels);
    }
    return out;
}

// Keeps the probe's order, which mark_closing_credits depends on when it takes the last element.
std::vector<SourceChapter> chapters_of(const ProbeInfo& probe) {
    std::vector<SourceChapter> out;
    out.reserve(probe.chapters.size());
    for (const ProbeChapter& chapter : probe.chapters) {
        SourceChapter marker;
        marker.start_sec = chapter.start_sec;
        marker.end_sec = chapter.end_sec;
        marker.kind = chapter_kind(chapter.title ? std::string_view(*chapter.title) : "");
        marker.title = chapter.title;
        out.push_back(std::move(marker));
    }
    return out;
}

SourceDescription describe_source(const ProbeInfo& probe) {
    SourceDescription out;
    const std::string container = upper_ascii(container_name(probe.container));
    std::uint64_t height_class = 0;
    if (probe.video) {
        // Takes the height a 16:9 picture of this width would have, so cropped films keep their
        // class: 1920x800 gives 1080 and not 800.
        const std::uint64_t from_width =
            probe.video->width
                ? static_cast<std::uint64_t>(std::round(*probe.video->width * 9.0 / 16.0))
                : 0;
        // The larger value wins, so a 1440x1080 picture is 1080 and not the 810 its width
        // suggests. If one dimension is missing the other decides; if both are, the label is the
        // container alone.
        height_class = probe.video->height && from_width < *probe.video->height
                           ? *probe.video->height
                           : from_width;
    }
    out.quality_label = height_class != 0 ? std::to_string(height_class) + "p" +
                                                std::string(kPartSeparator) + container
                                          : container;
    for (const AudioTrack& track : probe.audio) {
        if (!out.audio_summary.empty())
            out.audio_summary += " / ";
        out.audio_summary += audio_label(track);
    }
    out.chapters = chapters_of(probe);
    // Runs after the titles have set the kinds, since it touches a last chapter that is still
    // plain.
    mark_closing_credits(out.chapters, probe.duration_sec);
    return out;
}

nlohmann::ordered_json WhyNot::to_json_value() const {
    nlohmann::ordered_json j;
    j["reason"] = reason;
    // The detail can come from the probed file, and the JSON library throws when dumping invalid
    // UTF-8, hence the lenient conversion.
    if (detail)
        j["detail"] = lenient_utf8(*detail);
    return j;
}

// Names missing from the table are shown in capitals, so "h264" becomes "H264".
std::string codec_display_name(std::string_view codec) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"truehd", "TrueHD"},     {"mpeg4", "MPEG-4"}, {"mpeg2video", "MPEG-2"},
        {"mpeg1video", "MPEG-1"}, {"vc1", "VC-1"},     {"wmv3", "WMV"},
        {"wmv2", "WMV"},          {"wmav2", "WMA"},    {"pcm_s16le", "PCM"},
        {"pcm_s24le", "PCM"},
    };
    for (const auto& [name, shown] : kNames)
        if (name == codec)
            return std::string(shown);
    return upper_ascii(codec);
}

// An empty result means the file plays. Otherwise the reasons are gathered together: for the
// typical TV, an mkv with vc1 video and one truehd track yields video "VC-1" and audio "TrueHD",
// with no container reason.
std::vector<WhyNot> why_not_playing(const ProbeInfo& probe, const DecoderProfile& profile) {
    if (plays_here(probe, &profile))
        return {};
    // Has to return before the checks below, which read probe.video without testing it.
    if (!readable(probe))
        return {WhyNot{"unreadable", std::nullopt}};
    std::vector<WhyNot> out;
    const std::string_view container = container_name(probe.container);
    if (!has(profile.containers, container))
        out.push_back({"container", upper_ascii(container)});
    if (!has(profile.video, probe.video->codec))
        out.push_back({"video", codec_display_name(probe.video->codec)});
    // One track the profile knows is enough to leave audio out of the reasons.
    const bool audio_decoded =
        std::any_of(probe.audio.begin(), probe.audio.end(),
                    [&](const AudioTrack& t) { return has(profile.audio, t.codec); });
    if (!audio_decoded) {
        // Names the first track's codec; a file without audio gets the reason with no detail.
        out.push_back({"audio", probe.audio.empty()
                                    ? std::nullopt
                                    : std::optional(codec_display_name(probe.audio[0].codec))});
    }
    return out;
}

// Splits a relative path into file name and title folder, stepping over one season folder:
// "Show/Season 1/e1.mkv" gives "e1.mkv" and "Show". A file at the top level has no folder.
FileNames names_of(std::string_view rel) {
    const std::vector<std::string_view> parts = split_path(rel);
    FileNames out{std::string(parts.back()), std::nullopt};
    if (parts.size() < 2)
        return out;
    std::size_t at = parts.size() - 2;
    // A season folder at the top has no parent to name, and stopping at index 0 also keeps the
    // unsigned `at` from wrapping.
    if (season_of_dir(parts[at])) {
        if (at == 0)
            return out;
        --at;
    }
    out.folder = std::string(trim(parts[at]));
    return out;
}

}  // namespace velta
