// What ffprobe reports about a media file, turned into the program's compact
// description `ProbeInfo`, and the stored JSON form of that description. Pure
// functions, safe on any thread; running ffprobe lives elsewhere.
#pragma once

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace velta {

// ---- ffprobe's report, as read (every member optional, unknown keys ignored)

struct RawFormat {
    std::optional<std::string> format_name;
    std::optional<std::string> duration;
};

struct RawDisposition {
    std::optional<std::int64_t> default_;  // "default"
    std::optional<std::int64_t> attached_pic;
    std::optional<std::int64_t> forced;
    std::optional<std::int64_t> hearing_impaired;
};

using RawTags = std::map<std::string, std::string, std::less<>>;
// Missing or of any other JSON type: monostate.
using RawBits = std::variant<std::monostate, std::uint64_t, std::string>;

struct RawStream {
    std::optional<std::int64_t> index;
    std::optional<std::string> codec_type;
    std::optional<std::string> codec_name;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> width;
    std::optional<std::string> pix_fmt;
    // Any JSON value; only an unsigned number or a text is used.
    RawBits bits_per_raw_sample;
    std::optional<std::string> color_transfer;
    std::optional<std::string> avg_frame_rate;
    std::optional<std::string> r_frame_rate;
    std::optional<RawDisposition> disposition;
    std::optional<std::uint32_t> channels;
    std::optional<RawTags> tags;
};

struct RawChapter {
    std::optional<std::string> start_time;
    std::optional<std::string> end_time;
    std::optional<RawTags> tags;
};

struct RawProbe {
    std::optional<RawFormat> format;
    std::vector<RawStream> streams;
    std::vector<RawChapter> chapters;
};

// Reads the report. Members may be missing or null; a member of the wrong JSON
// type is refused ("bits_per_raw_sample" takes any value). The error is the
// parser's message.
Result<RawProbe> parse_raw_probe(std::string_view json_text);

// ---- The program's description of a file

enum class Container { mp4, webm, mkv, avi, mov, ts, other };

std::string_view container_name(Container c);  // "mp4", "webm", ...
std::optional<Container> container_from_name(std::string_view name);

struct VideoTrack {
    std::string codec;  // ffprobe's codec name unchanged ("h264", "hevc")
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> width;
    std::optional<std::uint8_t> bit_depth;
    std::optional<std::string> transfer;  // colour transfer characteristic, trimmed
    std::optional<double> fps;
    bool operator==(const VideoTrack&) const = default;
};

struct AudioTrack {
    std::string codec;
    std::optional<std::string> lang;  // the stream's language tag unchanged
    std::optional<std::uint32_t> channels;
    bool default_ = false;  // the stream's default disposition
    bool operator==(const AudioTrack&) const = default;
};

struct ProbeChapter {
    std::int64_t start_sec = 0;
    std::int64_t end_sec = 0;
    std::optional<std::string> title;  // at most 120 characters
    bool operator==(const ProbeChapter&) const = default;
};

struct SubtitleStream {
    std::uint32_t index = 0;  // ffprobe's absolute stream index
    std::string codec;
    bool text = false;  // a text format that can be converted
    std::optional<std::string> lang;
    std::optional<std::string> title;  // at most 120 characters
    bool forced = false;
    bool hearing_impaired = false;
    bool operator==(const SubtitleStream&) const = default;
};

struct ProbeInfo {
    Container container = Container::other;
    std::optional<VideoTrack> video;        // the first real video stream
    std::vector<AudioTrack> audio;          // audio streams with a codec name, in stream order
    std::optional<double> duration_sec;     // positive and finite
    std::vector<ProbeChapter> chapters;     // at most 200, sorted by start
    std::vector<SubtitleStream> subtitles;  // at most 64, in stream order
    bool operator==(const ProbeInfo&) const = default;
};

inline constexpr std::size_t kMaxProbeChapters = 200;
inline constexpr std::size_t kMaxProbeSubtitles = 64;
inline constexpr std::size_t kMaxProbeTitleChars = 120;
// Rows of the probes table written with a lower version count as not probed.
inline constexpr std::int64_t kProbeVersion = 3;

// Whether a subtitle codec is a text format that can be converted.
bool is_text_subtitle_codec(std::string_view codec_name);

// The description of a report already read; `file_path` gives the extension.
ProbeInfo probe_info_from_raw(const RawProbe& raw, std::string_view file_path);
// parse_raw_probe, then probe_info_from_raw; the error reads "bad probe json: "
// followed by the parser's message.
Result<ProbeInfo> read_probe_json(std::string_view report, std::string_view file_path);

// Stored for files ffprobe definitively rejects: container other, nothing else.
ProbeInfo unreadable_probe();

// The compact JSON of the probes table's info column, keys in declared order;
// invalid UTF-8 in texts is written as U+FFFD.
std::string probe_info_json(const ProbeInfo& info);
// Stored text back into a ProbeInfo; nothing when it does not parse or lacks a
// required member.
std::optional<ProbeInfo> read_stored_probe(std::string_view stored);

// ---- Running ffprobe: arguments, limits and outcome texts

inline constexpr std::size_t kFfprobeStdoutCap = 4'194'304;
inline constexpr std::size_t kFfprobeStderrCap = 65'536;
inline constexpr std::chrono::seconds kFfprobeTimeout{15};

inline constexpr std::string_view kFfprobeStdoutMissing = "ffprobe stdout missing";
inline constexpr std::string_view kFfprobeStderrMissing = "ffprobe stderr missing";
inline constexpr std::string_view kFfprobeTimedOut = "ffprobe timed out";

// The only protocol and the demuxers a library file may be read with: a file
// whose content is a playlist (HLS, concat) would otherwise make the tool open
// further paths or URLs of its own choosing. Demuxer names as ffmpeg spells
// them; "mov,mp4,m4a,3gp,3g2,mj2" and "matroska,webm" are one demuxer each.
inline constexpr std::string_view kFfprobeProtocols = "file";
inline constexpr std::string_view kFfprobeFormats =
    "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,avi,mpegts";

// "-v error -print_format json -show_format -show_streams -show_chapters
// -protocol_whitelist file -format_whitelist <formats> -i <path>".
std::vector<std::string> ffprobe_arguments(std::string_view file_path);

// Whether a failing ffprobe's standard error points at a passing condition
// (I/O, permissions, a vanished file) rather than at the file's content.
bool is_transient_stderr(std::string_view stderr_text);

struct ProbeFailure {
    std::string message;
    bool transient = true;  // false: the file itself is rejected, keep the placeholder
    // Transient, but ffprobe ran and could not read the file (permission
    // denied, I/O error): counted towards reporting the file as unreadable.
    bool file_fault = false;
};
using ProbeResult = boost::system::result<ProbeInfo, ProbeFailure>;

// "spawn ffprobe: <os error>", transient.
ProbeFailure ffprobe_spawn_failure(std::string_view os_error);

// The outcome of an ffprobe that ran to its end: `exit_code` is nothing when it
// was killed by a signal. Exit 0 reads standard output (invalid UTF-8
// replaced); a report that does not read is transient. Otherwise the message is
// "ffprobe failed: " and the trimmed standard error, transient after a signal
// or when is_transient_stderr holds.
ProbeResult ffprobe_outcome(std::optional<int> exit_code, std::string_view stdout_bytes,
                            std::string_view stderr_bytes, std::string_view file_path);

}  // namespace velta
