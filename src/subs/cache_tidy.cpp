/*
 * Removes entries from two subtitle cache folders by comparing their names with sets the caller
 * supplies. Each step first takes a full list through folder_entries and only then deletes, so no
 * folder is changed while it is being iterated. Errors are dropped throughout, and a folder that
 * cannot be listed is a step with nothing to do.
 */
#include "subs/cache_tidy.hpp"

#include <velta_base/hex.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace velta::subs {
namespace {

namespace fs = std::filesystem;

// Recursive, because a pass is a folder while other entries are plain files.
void remove_entry(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool is_file_id(std::string_view s) {
    return s.size() == 16 &&
           std::all_of(s.begin(), s.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

// "<file id>-<n>" of a cache entry name, split at its first two "-".
std::optional<std::string> sidecar_key(std::string_view name) {
    const auto first = name.find('-');
    if (first == std::string_view::npos || !is_file_id(name.substr(0, first)))
        return std::nullopt;
    const auto second = name.find('-', first + 1);
    // "0123456789abcdef-2-x.vtt" gives "0123456789abcdef-2". Without a second "-" the position is
    // npos and the whole name, extension included, becomes the key.
    return std::string(name.substr(0, second));
}

}  // namespace

std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A failed increment ends the loop and keeps the names read so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

// An empty `keys` empties the whole folder, so the set must be complete before the call. Temporary
// files get no exemption.
void tidy_sidecar_cache(const fs::path& side, const std::unordered_set<std::string>& keys) {
    for (const std::string& name : folder_entries(side)) {
        const auto key = sidecar_key(name);
        if (!key || !keys.contains(*key))
            remove_entry(side / name);
    }
}

void tidy_extracted(const fs::path& emb, const std::unordered_set<std::string>& pass_names) {
    constexpr std::string_view kFailed = ".failed";
    for (const std::string& name : folder_entries(emb)) {
        if (name.starts_with('.'))
            continue;
        std::string_view pass = name;
        // A marker shares the fate of its pass: "p1.failed" is looked up as "p1".
        if (pass.ends_with(kFailed))
            pass.remove_suffix(kFailed.size());
        if (!pass_names.contains(std::string(pass)))
            remove_entry(emb / name);
    }
}

void clear_unfinished_passes(const fs::path& emb) {
    for (const std::string& name : folder_entries(emb))
        if (name.starts_with('.') && name.ends_with(".part"))
            remove_entry(emb / name);
}

void clear_unfinished_conversions(const fs::path& side) {
    for (const std::string& name : folder_entries(side))
        if (name.ends_with(".tmp"))
            remove_entry(side / name);
}

}  // namespace velta::subs
