/*
 * Picks the path for a tool binary. A configured value that differs from the bare name is returned
 * without checking that it exists. Otherwise the running executable's directory and then the hint
 * directory are probed, and the bare name is the fallback.
 */
#include "platform_media/bin_resolve.hpp"

#include <velta_base/ascii.hpp>

#include <system_error>

namespace platform_media {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    // Linux exposes the running program as this symlink; any read error yields no directory, which
    // the lookup then skips.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path())
        return std::nullopt;
    return exe.parent_path();
}

bool is_existing_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path resolve_tool_binary(std::string_view configured_value, std::string_view bare_name) {
    std::string_view configured = velta::trim_ascii(configured_value);
    // A configured value equal to the bare name counts as unset, so the directories are still
    // probed.
    if (!configured.empty() && configured != bare_name)
        return fs::path(configured);
    return resolve_media_binary_in(bare_name);
}

fs::path resolve_media_binary_in(std::string_view bare_name,
                                 const std::optional<fs::path>& hint_dir) {
    return resolve_media_binary_with(bare_name, executable_dir(), hint_dir);
}

fs::path resolve_media_binary_with(std::string_view bare_name,
                                   const std::optional<fs::path>& exe_dir,
                                   const std::optional<fs::path>& hint_dir) {
    for (const auto* dir : {&exe_dir, &hint_dir}) {
        if (!dir->has_value())
            continue;
        // The first star dereferences the loop pointer, the second the optional.
        fs::path candidate = **dir / bare_name;
        if (is_existing_file(candidate))
            return candidate;
    }
    return fs::path(bare_name);
}

}  // namespace platform_media
