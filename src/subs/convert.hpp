// Subtitle text to WebVTT through ffmpeg, which reads the text on its
// standard input.
#pragma once

#include "error.hpp"
#include "subs/sidecars.hpp"
#include "task.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform_media {
struct ExitStatus;
}

namespace velta::subs {

// How an ffmpeg run failed, for the log: "ffmpeg exited with 1: <the first
// line of its error output>", "ffmpeg killed by signal 9".
std::string ffmpeg_exit_text(const platform_media::ExitStatus& status, std::string_view err);

// A conversion that runs longer is killed and counts as failed.
inline constexpr std::chrono::seconds kConvertTimeLimit{60};
// WebVTT output longer than this counts as failed.
inline constexpr std::size_t kMaxVttBytes = 64 * 1024 * 1024;

// ffmpeg's input format name: "srt", "ass", "webvtt".
std::string_view ffmpeg_format(SidecarKind kind);
// The arguments after the program name.
std::vector<std::string> convert_arguments(SidecarKind kind);

// The WebVTT text of `utf8_text`, or a failure saying why ("ffmpeg exited
// with 1: <its error text>", "ffmpeg ran past 60 s", "output is not WebVTT").
Task<Result<std::string>> convert_to_vtt(
    const std::filesystem::path& ffmpeg, std::string utf8_text, SidecarKind kind,
    std::chrono::milliseconds time_limit = std::chrono::milliseconds(kConvertTimeLimit));

}  // namespace velta::subs
