// Where the outside media tools (ffprobe, ffmpeg) are run from: an operator's
// explicit choice, else a copy shipped beside the executable, else the search
// path at spawn time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform_media {

// The configured value trimmed when it is non-empty and differs from
// `bare_name`; otherwise `resolve_media_binary_in(bare_name)`.
std::filesystem::path resolve_tool_binary(std::string_view configured_value,
                                          std::string_view bare_name);

// `resolve_media_binary_with` over the folder of the running executable
// (read from /proc/self/exe) and the given hint folder.
std::filesystem::path resolve_media_binary_in(
    std::string_view bare_name, const std::optional<std::filesystem::path>& hint_dir = {});

// The candidate walk: `exe_dir / bare_name`, then `hint_dir / bare_name`, the
// first that is an existing regular file; otherwise `bare_name` itself, left to
// the executable search path.
std::filesystem::path resolve_media_binary_with(
    std::string_view bare_name, const std::optional<std::filesystem::path>& exe_dir,
    const std::optional<std::filesystem::path>& hint_dir);

}  // namespace platform_media
