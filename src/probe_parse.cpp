/*
 * Turns ffprobe's JSON report into a ProbeInfo, and a ProbeInfo into the JSON text kept in the
 * database and back. A report goes from ffprobe_outcome, which judges the exit status, through
 * parse_raw_probe, which copies the members as they are, to probe_info_from_raw, which picks,
 * checks and limits them. Both JSON readers share Reader: a wrong type is noted, reading goes on
 * with empty values, and the caller tests the error once at the end. The writing and the stored_
 * functions must agree on key names and on which keys may be absent. Nothing here reads the disk;
 * file paths serve only for their extension.
 */
#include "probe_parse.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

#include "text.hpp"

namespace velta {

namespace {

using Json = nlohmann::json;

// Typed access to JSON members. A missing or null member reads as nothing; a
// member of the wrong type records the first refusal, after which the caller
// gives up on the whole document.
class Reader {
  public:
    // The first refusal, empty while all is well. parse_raw_probe returns it as its message;
    // read_stored_probe only checks that it is there.
    std::optional<std::string> error;

    // The pointer leads into obj, so it is valid only as long as the parsed document.
    const Json* member(const Json& obj, const char* key) const {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null())
            return nullptr;
        return &*it;
    }

    // Checks presence only, and a null member counts as missing. The type is checked by the typed
    // getter that the callers use afterwards.
    const Json* required(const Json& obj, const char* key) {
        const Json* m = member(obj, key);
        if (!m)
            note(std::string("missing \"") + key + "\"");
        return m;
    }

    void refuse(const char* key, const char* wanted) {
        note(std::string("invalid type for \"") + key + "\": expected " + wanted);
    }

    std::optional<std::string> string(const Json& obj, const char* key) {
        const Json* m = member(obj, key);
        if (!m)
            return std::nullopt;
        if (!m->is_string()) {
            refuse(key, "a string");
            return std::nullopt;
        }
        return m->get<std::string>();
    }

    std::optional<bool> boolean(const Json& obj, const char* key) {
        const Json* m = member(obj, key);
        if (!m)
            return std::nullopt;
        if (!m->is_boolean()) {
            refuse(key, "a boolean");
            return std::nullopt;
        }
        return m->get<bool>();
    }

    // Whole numbers are accepted too, so a stored duration of 60 reads as 60.0.
    std::optional<double> number(const Json& obj, const char* key) {
        const Json* m = member(obj, key);
        if (!m)
            return std::nullopt;
        if (!m->is_number()) {
            refuse(key, "a number");
            return std::nullopt;
        }
        return m->get<double>();
    }

    // Reads a whole number only if it fits T, and refuses it otherwise instead of wrapping. As
    // std::uint8_t, 10 is taken while 300 is refused; a value written with a fraction, such as
    // 1080.0, is refused for every T.
    template <class T>
    std::optional<T> integer(const Json& obj, const char* key) {
        const Json* m = member(obj, key);
        if (!m)
            return std::nullopt;
        // The parser keeps non-negative numbers as unsigned and negative ones as signed. The
        // unsigned test comes first because is_number_integer is true for both.
        if (m->is_number_unsigned()) {
            const auto v = m->get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(v);
        } else if (m->is_number_integer()) {
            // For an unsigned T a negative number can never fit, so this branch is left out and
            // the value reaches the refusal below.
            if constexpr (std::numeric_limits<T>::is_signed) {
                const auto v = m->get<std::int64_t>();
                if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max())
                    return static_cast<T>(v);
            }
        }
        refuse(key, std::numeric_limits<T>::is_signed ? "an integer" : "an unsigned integer");
        return std::nullopt;
    }

    const Json* object(const Json& obj, const char* key) {
        const Json* m = member(obj, key);
        if (m && !m->is_object()) {
            refuse(key, "an object");
            return nullptr;
        }
        return m;
    }

    const Json* array(const Json& obj, const char* key) {
        const Json* m = member(obj, key);
        if (m && !m->is_array()) {
            refuse(key, "an array");
            return nullptr;
        }
        return m;
    }

    // A single value that is not a string refuses the tags, and with them the whole document.
    std::optional<RawTags> tags(const Json& obj, const char* key) {
        const Json* m = object(obj, key);
        if (!m)
            return std::nullopt;
        RawTags out;
        for (const auto& [k, v] : m->items()) {
            if (!v.is_string()) {
                refuse(key, "a map of strings");
                return std::nullopt;
            }
            out.emplace(k, v.get<std::string>());
        }
        return out;
    }

  private:
    // Later messages are dropped, so the error names the first problem met.
    void note(std::string message) {
        if (!error)
            error = std::move(message);
    }
};

RawDisposition read_disposition(Reader& r, const Json& j) {
    RawDisposition d;
    d.default_ = r.integer<std::int64_t>(j, "default");
    d.attached_pic = r.integer<std::int64_t>(j, "attached_pic");
    d.forced = r.integer<std::int64_t>(j, "forced");
    d.hearing_impaired = r.integer<std::int64_t>(j, "hearing_impaired");
    return d;
}

RawStream read_stream(Reader& r, const Json& j) {
    RawStream s;
    s.index = r.integer<std::int64_t>(j, "index");
    s.codec_type = r.string(j, "codec_type");
    s.codec_name = r.string(j, "codec_name");
    s.height = r.integer<std::uint32_t>(j, "height");
    s.width = r.integer<std::uint32_t>(j, "width");
    s.pix_fmt = r.string(j, "pix_fmt");
    // Taken as a number or as text, which bit_depth_of tells apart. Unlike the other members, a
    // value of another type is passed over without refusing the document.
    if (const Json* bits = r.member(j, "bits_per_raw_sample")) {
        if (bits->is_number_unsigned())
            s.bits_per_raw_sample = bits->get<std::uint64_t>();
        else if (bits->is_string())
            s.bits_per_raw_sample = bits->get<std::string>();
    }
    s.color_transfer = r.string(j, "color_transfer");
    s.avg_frame_rate = r.string(j, "avg_frame_rate");
    s.r_frame_rate = r.string(j, "r_frame_rate");
    if (const Json* d = r.object(j, "disposition"))
        s.disposition = read_disposition(r, *d);
    s.channels = r.integer<std::uint32_t>(j, "channels");
    s.tags = r.tags(j, "tags");
    return s;
}

// The times stay text here; chapters_of parses them and drops the chapters whose times make no
// sense.
RawChapter read_chapter(Reader& r, const Json& j) {
    RawChapter c;
    c.start_time = r.string(j, "start_time");
    c.end_time = r.string(j, "end_time");
    c.tags = r.tags(j, "tags");
    return c;
}

// A float as a plain decimal or exponent text, "inf" or "nan"; an optional
// leading "+". Values past the double range read as infinity or zero.
std::optional<double> parse_float(std::string_view s) {
    // std::from_chars does not accept a leading plus, so it is removed first. The check for a
    // following minus keeps "+-5" from being read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-')
            return std::nullopt;
    }
    if (s.empty())
        return std::nullopt;
    double v = 0;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    // The whole text must be used up: "12s" yields nothing, not 12.
    if (p != end)
        return std::nullopt;
    // std::from_chars leaves v untouched when the value is out of range, so strtod supplies the
    // infinity or the tiny value. It needs a terminated string, hence the copy.
    if (ec == std::errc::result_out_of_range) {
        const std::string copy(s);
        return std::strtod(copy.c_str(), nullptr);
    }
    if (ec != std::errc{})
        return std::nullopt;
    return v;
}

// Plain decimal digits with an optional plus. A minus sign, trailing characters or a value past 64
// bits yields nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    if (ec != std::errc{} || p != end)
        return std::nullopt;
    return v;
}

// "num/den", a plain number, or nothing for "" and "0/0"; only rates a player
// could show (above 0, at most 240) count.
std::optional<double> parse_rate(std::string_view text) {
    text = trim(text);
    if (text.empty() || text == "0/0")
        return std::nullopt;
    // For example, "24000/1001" becomes about 23.976, and "25" is taken as it is.
    double v = 0;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto num = parse_float(trim(text.substr(0, slash)));
        const auto den = parse_float(trim(text.substr(slash + 1)));
        // Written as a negated comparison so that a denominator of NaN is refused along with zero
        // and negative ones.
        if (!num || !den || !(*den > 0))
            return std::nullopt;
        v = *num / *den;
    } else {
        const auto f = parse_float(text);
        if (!f)
            return std::nullopt;
        v = *f;
    }
    // The negated comparison also drops NaN. A rate such as "90000/1" exceeds 240 and yields
    // nothing, which lets video_of try the other rate field.
    if (!(v > 0) || !std::isfinite(v) || v > 240)
        return std::nullopt;
    return v;
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// The declared sample size wins if it is plausible; otherwise the pixel format name decides. With
// no declared size, "yuv420p10le" gives 10, while "yuv420p" gives nothing rather than an assumed
// 8.
std::optional<std::uint8_t> bit_depth_of(const RawStream& s) {
    std::optional<std::uint64_t> bits;
    if (const auto* n = std::get_if<std::uint64_t>(&s.bits_per_raw_sample))
        bits = *n;
    else if (const auto* t = std::get_if<std::string>(&s.bits_per_raw_sample))
        bits = parse_unsigned(trim(*t));
    // A declared 0 falls outside the range and moves on to the pixel format. The upper limit also
    // ensures that the value fits the narrow type.
    if (bits && *bits >= 8 && *bits <= 16)
        return static_cast<std::uint8_t>(*bits);
    if (!s.pix_fmt)
        return std::nullopt;
    const std::string pix = to_lower_ascii(*s.pix_fmt);
    if (contains(pix, "12le") || contains(pix, "12be") || contains(pix, "p12"))
        return 12;
    if (contains(pix, "10le") || contains(pix, "10be") || contains(pix, "p010") ||
        contains(pix, "p10"))
        return 10;
    return std::nullopt;
}

// The tag under its lower-case key, else under the upper-case one.
const std::string* tag_of(const std::optional<RawTags>& tags, std::string_view lower,
                          std::string_view upper) {
    if (!tags)
        return nullptr;
    // An empty value under the lower-case key still wins; the upper-case key is tried only when
    // the lower-case one is absent.
    if (auto it = tags->find(lower); it != tags->end())
        return &it->second;
    if (auto it = tags->find(upper); it != tags->end())
        return &it->second;
    return nullptr;
}

// Counts decoded characters, not bytes, so that the cut does not fall inside a multi-byte
// character: an "é" counts once but moves the position by two bytes.
std::string first_chars(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n)
        i += decode_utf8(s, i).len;
    return std::string(s.substr(0, i));
}

// An empty title reads as no title, and a long one is cut to kMaxProbeTitleChars characters.
std::optional<std::string> title_of(const std::optional<RawTags>& tags) {
    const std::string* t = tag_of(tags, "title", "TITLE");
    if (!t || t->empty())
        return std::nullopt;
    return first_chars(*t, kMaxProbeTitleChars);
}

// The member pointer lets one function test any of the flags. Only the value 1 counts as set; a
// missing disposition or flag is false.
bool disposition_is(const std::optional<RawDisposition>& d,
                    std::optional<std::int64_t> RawDisposition::*field) {
    return d && (*d).*field == 1;
}

// Describes the first video stream that is not an attached picture; later ones are ignored.
std::optional<VideoTrack> video_of(const RawProbe& raw) {
    for (const RawStream& s : raw.streams) {
        if (s.codec_type != "video")
            continue;
        // Cover art is reported as a video stream as well. Without this test a poster stored ahead
        // of the film would be taken for its video.
        if (s.disposition && s.disposition->attached_pic.value_or(0) != 0)
            continue;
        // The search ends here instead of trying a later stream, so the file counts as having no
        // video.
        if (!s.codec_name)
            return std::nullopt;
        VideoTrack v;
        v.codec = *s.codec_name;
        v.height = s.height;
        v.width = s.width;
        v.bit_depth = bit_depth_of(s);
        if (s.color_transfer) {
            const std::string_view t = trim(*s.color_transfer);
            if (!t.empty())
                v.transfer = std::string(t);
        }
        // The average rate is preferred. The other one serves when the average is absent or
        // parse_rate rejects it, as with "0/0".
        v.fps = s.avg_frame_rate ? parse_rate(*s.avg_frame_rate) : std::nullopt;
        if (!v.fps && s.r_frame_rate)
            v.fps = parse_rate(*s.r_frame_rate);
        return v;
    }
    return std::nullopt;
}

// The format name decides the family and the extension only splits it: "matroska,webm" is webm for
// a .webm file and mkv for others, and "mov,mp4,m4a,3gp,3g2,mj2" is mov only for .mov. Without a
// format name the result is other, whatever the extension.
Container container_of(std::optional<std::string_view> format_name, std::string_view file_path) {
    const std::string ext =
        to_lower_ascii(std::filesystem::path(std::string(file_path)).extension().string());
    std::vector<std::string_view> names;
    if (format_name) {
        std::string_view rest = *format_name;
        while (true) {
            const auto comma = rest.find(',');
            // On the last name comma is npos, so substr takes all that remains. The views point
            // into format_name, which outlives them.
            names.push_back(rest.substr(0, comma));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Compares whole names, so a longer name that merely contains "mp4" or "avi" does not match.
    const auto has = [&](std::string_view n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    if (has("matroska"))
        return ext == ".webm" ? Container::webm : Container::mkv;
    if (has("mp4"))
        return ext == ".mov" ? Container::mov : Container::mp4;
    if (has("avi"))
        return Container::avi;
    if (has("mpegts"))
        return Container::ts;
    return Container::other;
}

// Nearest whole second, halves away from zero, saturating at the 64-bit range.
std::int64_t round_seconds(double v) {
    const double r = std::round(v);
    // The bound is 2^63, one past the largest 64-bit value, because that largest value has no
    // exact double. Casting anything at or above it would be undefined. NaN would pass both tests,
    // so callers must hand in finite values, as chapters_of does.
    if (r >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Keeps chapters whose times are usable and whose starts do not go backwards, up to
// kMaxProbeChapters; the others are skipped one by one without failing the probe.
std::vector<ProbeChapter> chapters_of(const RawProbe& raw, std::optional<double> duration) {
    std::vector<ProbeChapter> out;
    // Allows a minute beyond the stated duration: in a file of 3600 seconds a chapter may start at
    // 3660 but not at 3661. With an unknown duration there is no upper limit.
    const std::optional<double> limit =
        duration ? std::optional<double>(*duration + 60) : std::nullopt;
    // Lies below any accepted start, so that a first chapter at 0 passes.
    double previous = -1;
    for (const RawChapter& c : raw.chapters) {
        if (out.size() >= kMaxProbeChapters)
            break;
        // A missing or unreadable time counts as 0. For the end this drops the chapter, since the
        // end must lie after the start.
        const double start = c.start_time ? parse_float(*c.start_time).value_or(0) : 0;
        const double end = c.end_time ? parse_float(*c.end_time).value_or(0) : 0;
        // The tests use the exact times, before rounding. A chapter from 10.1 to 10.4 passes and
        // is kept as 10 to 10, so the stored end can equal the start.
        if (!std::isfinite(start) || (limit && start > *limit) || start < previous || start < 0 ||
            !std::isfinite(end) || !(end > start)) {
            continue;
        }
        out.push_back({round_seconds(start), round_seconds(end), title_of(c.tags)});
        // Moves only for kept chapters, so a skipped one does not affect those after it. Two
        // chapters with the same start are both kept.
        previous = start;
    }
    return out;
}

// Lists subtitle streams that have a codec name and a usable index, up to kMaxProbeSubtitles. The
// index kept is the stream's own number from the report, not its position in this list.
std::vector<SubtitleStream> subtitles_of(const RawProbe& raw) {
    std::vector<SubtitleStream> out;
    for (const RawStream& s : raw.streams) {
        if (out.size() >= kMaxProbeSubtitles)
            break;
        if (s.codec_type != "subtitle" || !s.index || *s.index < 0 || !s.codec_name)
            continue;
        // Tested before the cast below, which would otherwise wrap a larger index onto another
        // stream's number.
        if (*s.index > std::numeric_limits<std::uint32_t>::max())
            continue;
        SubtitleStream sub;
        sub.index = static_cast<std::uint32_t>(*s.index);
        sub.codec = *s.codec_name;
        sub.text = is_text_subtitle_codec(sub.codec);
        // An empty language tag is treated as absent.
        if (const std::string* lang = tag_of(s.tags, "language", "LANGUAGE");
            lang && !lang->empty())
            sub.lang = *lang;
        sub.title = title_of(s.tags);
        sub.forced = disposition_is(s.disposition, &RawDisposition::forced);
        sub.hearing_impaired = disposition_is(s.disposition, &RawDisposition::hearing_impaired);
        out.push_back(std::move(sub));
    }
    return out;
}

// ---- stored JSON

using OrderedJson = nlohmann::ordered_json;

// Unknown values are left out rather than written as null. Every key must match the one
// stored_video reads; only "codec" is required there.
OrderedJson video_json(const VideoTrack& v) {
    OrderedJson j = OrderedJson::object();
    j["codec"] = v.codec;
    if (v.height)
        j["height"] = *v.height;
    if (v.width)
        j["width"] = *v.width;
    if (v.bit_depth)
        j["bit_depth"] = *v.bit_depth;
    if (v.transfer)
        j["transfer"] = *v.transfer;
    if (v.fps)
        j["fps"] = *v.fps;
    return j;
}

OrderedJson audio_json(const AudioTrack& a) {
    OrderedJson j = OrderedJson::object();
    j["codec"] = a.codec;
    if (a.lang)
        j["lang"] = *a.lang;
    if (a.channels)
        j["channels"] = *a.channels;
    // Written only when set; stored_audio reads a missing key as false.
    if (a.default_)
        j["default"] = true;
    return j;
}

// Both times are always written because stored_chapter requires them.
OrderedJson chapter_json(const ProbeChapter& c) {
    OrderedJson j = OrderedJson::object();
    j["startSec"] = c.start_sec;
    j["endSec"] = c.end_sec;
    if (c.title)
        j["title"] = *c.title;
    return j;
}

OrderedJson subtitle_json(const SubtitleStream& s) {
    OrderedJson j = OrderedJson::object();
    j["index"] = s.index;
    j["codec"] = s.codec;
    j["text"] = s.text;
    if (s.lang)
        j["lang"] = *s.lang;
    if (s.title)
        j["title"] = *s.title;
    j["forced"] = s.forced;
    j["hearingImpaired"] = s.hearing_impaired;
    return j;
}

// Returns a track even when members are bad: the refusal stays in the Reader, and
// read_stored_probe then discards the whole description.
std::optional<VideoTrack> stored_video(Reader& r, const Json& j) {
    VideoTrack v;
    // The required call notes a missing codec and the string call notes a wrong type, so either
    // way the error is recorded.
    if (auto codec = r.required(j, "codec") ? r.string(j, "codec") : std::nullopt)
        v.codec = std::move(*codec);
    v.height = r.integer<std::uint32_t>(j, "height");
    v.width = r.integer<std::uint32_t>(j, "width");
    v.bit_depth = r.integer<std::uint8_t>(j, "bit_depth");
    v.transfer = r.string(j, "transfer");
    v.fps = r.number(j, "fps");
    return v;
}

AudioTrack stored_audio(Reader& r, const Json& j) {
    AudioTrack a;
    if (auto codec = r.required(j, "codec") ? r.string(j, "codec") : std::nullopt)
        a.codec = std::move(*codec);
    a.lang = r.string(j, "lang");
    a.channels = r.integer<std::uint32_t>(j, "channels");
    a.default_ = r.boolean(j, "default").value_or(false);
    return a;
}

ProbeChapter stored_chapter(Reader& r, const Json& j) {
    ProbeChapter c;
    // The fallback to 0 is never seen outside, since a missing or refused time has already set the
    // error.
    if (r.required(j, "startSec"))
        c.start_sec = r.integer<std::int64_t>(j, "startSec").value_or(0);
    if (r.required(j, "endSec"))
        c.end_sec = r.integer<std::int64_t>(j, "endSec").value_or(0);
    c.title = r.string(j, "title");
    return c;
}

SubtitleStream stored_subtitle(Reader& r, const Json& j) {
    SubtitleStream s;
    if (r.required(j, "index"))
        s.index = r.integer<std::uint32_t>(j, "index").value_or(0);
    if (auto codec = r.required(j, "codec") ? r.string(j, "codec") : std::nullopt)
        s.codec = std::move(*codec);
    // The flags may be absent and then read as false, while the index and the codec are required.
    s.text = r.boolean(j, "text").value_or(false);
    s.lang = r.string(j, "lang");
    s.title = r.string(j, "title");
    s.forced = r.boolean(j, "forced").value_or(false);
    s.hearing_impaired = r.boolean(j, "hearingImpaired").value_or(false);
    return s;
}

// Each element of a required or optional array member, read by `item`.
template <class T, class F>
std::vector<T> stored_list(Reader& r, const Json& j, const char* key, bool is_required, F item) {
    // An absent optional list is simply empty. After a refusal the elements read so far are
    // returned, but the caller drops them because the error is set.
    std::vector<T> out;
    if (is_required && !r.required(j, key))
        return out;
    const Json* list = r.array(j, key);
    if (!list)
        return out;
    for (const Json& e : *list) {
        if (!e.is_object()) {
            r.refuse(key, "an array of objects");
            return out;
        }
        out.push_back(item(r, e));
    }
    return out;
}

}  // namespace

// These names are also the stored form of the container. Changing one would make read_stored_probe
// reject the rows that hold the old name.
std::string_view container_name(Container c) {
    switch (c) {
        case Container::mp4:
            return "mp4";
        case Container::webm:
            return "webm";
        case Container::mkv:
            return "mkv";
        case Container::avi:
            return "avi";
        case Container::mov:
            return "mov";
        case Container::ts:
            return "ts";
        case Container::other:
            break;
    }
    return "other";
}

std::optional<Container> container_from_name(std::string_view name) {
    // Must list every container that can be stored: one left out here would still be written by
    // name but could not be read back.
    for (Container c : {Container::mp4, Container::webm, Container::mkv, Container::avi,
                        Container::mov, Container::ts, Container::other}) {
        if (container_name(c) == name)
            return c;
    }
    return std::nullopt;
}

// Fails on malformed JSON, on a top level that is not an object, or on any member refused by the
// Reader. The format, the streams and the chapters may each be absent, so "{}" gives an empty
// RawProbe.
Result<RawProbe> parse_raw_probe(std::string_view json_text) {
    Json doc;
    try {
        doc = Json::parse(json_text);
    } catch (const Json::exception& e) {
        // The parser throws, and the exception is turned into a Result here; its text can quote
        // pieces of the input, hence lenient_utf8.
        return fail(ErrorKind::invalid, lenient_utf8(e.what()));
    }
    if (!doc.is_object())
        return fail(ErrorKind::invalid, "invalid type: expected an object");
    Reader r;
    RawProbe raw;
    if (const Json* f = r.object(doc, "format")) {
        RawFormat format;
        format.format_name = r.string(*f, "format_name");
        format.duration = r.string(*f, "duration");
        raw.format = std::move(format);
    }
    if (const Json* streams = r.array(doc, "streams")) {
        for (const Json& s : *streams) {
            if (!s.is_object()) {
                r.refuse("streams", "an array of objects");
                // Ends only this loop. The refusal is kept in the Reader and fails the whole parse
                // below.
                break;
            }
            raw.streams.push_back(read_stream(r, s));
        }
    }
    if (const Json* chapters = r.array(doc, "chapters")) {
        for (const Json& c : *chapters) {
            if (!c.is_object()) {
                r.refuse("chapters", "an array of objects");
                break;
            }
            raw.chapters.push_back(read_chapter(r, c));
        }
    }
    if (r.error)
        return fail(ErrorKind::invalid, std::move(*r.error));
    return raw;
}

// Exact match on lower-case codec names. Picture subtitles such as "dvd_subtitle" are not in the
// list and give false.
bool is_text_subtitle_codec(std::string_view codec_name) {
    static constexpr std::array<std::string_view, 7> kText = {"subrip",   "srt",    "ass", "ssa",
                                                              "mov_text", "webvtt", "text"};
    return std::find(kText.begin(), kText.end(), codec_name) != kText.end();
}

ProbeInfo probe_info_from_raw(const RawProbe& raw, std::string_view file_path) {
    ProbeInfo info;
    std::optional<std::string_view> format_name;
    if (raw.format && raw.format->format_name)
        format_name = *raw.format->format_name;
    info.container = container_of(format_name, file_path);
    info.video = video_of(raw);
    // Audio tracks keep the order of the report, and AudioChoice::index counts positions in this
    // list. A stream without a codec name gets no position.
    for (const RawStream& s : raw.streams) {
        if (s.codec_type != "audio" || !s.codec_name)
            continue;
        AudioTrack a;
        a.codec = *s.codec_name;
        // An empty tag is kept as it is, unlike for subtitles.
        if (const std::string* lang = tag_of(s.tags, "language", "LANGUAGE"))
            a.lang = *lang;
        a.channels = s.channels;
        a.default_ = disposition_is(s.disposition, &RawDisposition::default_);
        info.audio.push_back(std::move(a));
    }
    // A duration of zero, a negative or infinite one, or text such as "N/A" leaves the duration
    // unknown.
    if (raw.format && raw.format->duration) {
        const auto d = parse_float(*raw.format->duration);
        if (d && *d > 0 && std::isfinite(*d))
            info.duration_sec = *d;
    }
    info.subtitles = subtitles_of(raw);
    // Comes after the duration is set, since that limits how late a chapter may start.
    info.chapters = chapters_of(raw, info.duration_sec);
    return info;
}

Result<ProbeInfo> read_probe_json(std::string_view report, std::string_view file_path) {
    auto raw = parse_raw_probe(report);
    if (!raw)
        return fail(ErrorKind::invalid, "bad probe json: " + raw.error().message);
    return probe_info_from_raw(*raw, file_path);
}

// Holds nothing but the defaults. It is what probe_and_keep stores for a file with a lasting
// failure, so that the file still has a row.
ProbeInfo unreadable_probe() {
    return ProbeInfo{};
}

// The ordered JSON type keeps keys in the order they are added, so equal descriptions give equal
// text. The lists are written even when empty, because the reader requires "audio" and "chapters".
std::string probe_info_json(const ProbeInfo& info) {
    OrderedJson j = OrderedJson::object();
    j["container"] = std::string(container_name(info.container));
    if (info.video)
        j["video"] = video_json(*info.video);
    OrderedJson audio = OrderedJson::array();
    for (const auto& a : info.audio)
        audio.push_back(audio_json(a));
    j["audio"] = std::move(audio);
    if (info.duration_sec)
        j["durationSec"] = *info.duration_sec;
    OrderedJson chapters = OrderedJson::array();
    for (const auto& c : info.chapters)
        chapters.push_back(chapter_json(c));
    j["chapters"] = std::move(chapters);
    OrderedJson subtitles = OrderedJson::array();
    for (const auto& s : info.subtitles)
        subtitles.push_back(subtitle_json(s));
    j["subtitles"] = std::move(subtitles);
    // By default dump throws on text that is not valid UTF-8; this handler puts a replacement
    // character there instead. The indent of -1 gives compact output.
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Gives nothing for any text that does not fit, without telling why. The last argument of parse
// turns exceptions off, and malformed text comes back as a discarded value.
std::optional<ProbeInfo> read_stored_probe(std::string_view stored) {
    const Json doc = Json::parse(stored, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    Reader r;
    ProbeInfo info;
    if (r.required(doc, "container")) {
        const auto name = r.string(doc, "container");
        const auto c = name ? container_from_name(*name) : std::nullopt;
        // An unknown container name ends the reading at once. A missing one is only noted by the
        // Reader and is caught by the check at the end.
        if (!c)
            return std::nullopt;
        info.container = *c;
    }
    if (const Json* v = r.object(doc, "video"))
        info.video = stored_video(r, *v);
    info.audio = stored_list<AudioTrack>(r, doc, "audio", true, stored_audio);
    info.duration_sec = r.number(doc, "durationSec");
    info.chapters = stored_list<ProbeChapter>(r, doc, "chapters", true, stored_chapter);
    // The only list that may be absent: text without "subtitles" still reads, with no subtitle
    // streams.
    info.subtitles = stored_list<SubtitleStream>(r, doc, "subtitles", false, stored_subtitle);
    if (r.error)
        return std::nullopt;
    return info;
}

// The log level limits stderr to errors, the text ffprobe_outcome examines. The whitelists
// restrict which protocols and formats ffprobe may open, which matters for files such as playlists
// that name other resources. They stand before -i because they apply to the input that follows.
std::vector<std::string> ffprobe_arguments(std::string_view file_path) {
    return {"-v",
            "error",
            "-print_format",
            "json",
            "-show_format",
            "-show_streams",
            "-show_chapters",
            "-protocol_whitelist",
            std::string(kFfprobeProtocols),
            "-format_whitelist",
            std::string(kFfprobeFormats),
            "-i",
            std::string(file_path)};
}

// Looks for phrases of passing system errors, ignoring case; the phrases must therefore be
// lower-case. "Input/output error" matches, while "Invalid data found when processing input" does
// not and counts as a lasting failure.
bool is_transient_stderr(std::string_view stderr_text) {
    static constexpr std::array<std::string_view, 7> kPassing = {
        "input/output",         "i/o error",  "no such file", "permission denied",
        "resource temporarily", "stale file", "timed out"};
    const std::string lower = to_lower_ascii(stderr_text);
    return std::any_of(kPassing.begin(), kPassing.end(),
                       [&](std::string_view p) { return contains(lower, p); });
}

// A tool that cannot be started says nothing about the file, so the failure is transient and no
// placeholder is stored.
ProbeFailure ffprobe_spawn_failure(std::string_view os_error) {
    return {"spawn ffprobe: " + std::string(os_error), true};
}

// Three ends: a description, a transient failure, or a lasting one. Exit status 1 with "Invalid
// data found" is lasting, so the placeholder gets stored; the same status with "Permission denied"
// is transient and put down to the file.
ProbeResult ffprobe_outcome(std::optional<int> exit_code, std::string_view stdout_bytes,
                            std::string_view stderr_bytes, std::string_view file_path) {
    if (exit_code && *exit_code == 0) {
        // The JSON parser rejects invalid UTF-8, and tags in media files can hold other encodings,
        // so the output is converted first.
        auto info = read_probe_json(lenient_utf8(stdout_bytes), file_path);
        if (!info)
            return {boost::system::in_place_error, ProbeFailure{info.error().message, true}};
        return std::move(*info);
    }
    std::string message = "ffprobe failed: " + std::string(trim(lenient_utf8(stderr_bytes)));
    // A missing exit status means that the process did not end by itself. That is transient too,
    // but the last member below then stays false, so the run is not counted against the file.
    const bool transient = !exit_code || is_transient_stderr(stderr_bytes);
    return {boost::system::in_place_error,
            ProbeFailure{std::move(message), transient, exit_code.has_value() && transient}};
}

}  // namespace velta
