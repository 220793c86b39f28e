// Keeping the two subtitle cache folders to what the library can still use.
// Every step ignores what it cannot list or delete: the next reload tries again.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace velta::subs {

// The names in `dir`; nothing when it cannot be listed.
std::vector<std::string> folder_entries(const std::filesystem::path& dir);

// Deletes every entry of the sidecar cache whose name does not start with a
// 16-hex-digit file id, "-", and a number that together form one of `keys`
// ("<file id>-<n>"), names of any other shape included.
void tidy_sidecar_cache(const std::filesystem::path& side,
                        const std::unordered_set<std::string>& keys);

// Deletes every finished pass (folder) and failure marker (name + ".failed")
// of the extracted-stream folder whose pass name is not in `pass_names`.
// Hidden entries are passes in progress and are left alone.
void tidy_extracted(const std::filesystem::path& emb,
                    const std::unordered_set<std::string>& pass_names);

// Deletes the hidden ".<pass name>.part" folders an earlier run left behind.
// Only for the start, before any pass runs.
void clear_unfinished_passes(const std::filesystem::path& emb);

// Deletes the temporary files ("*.tmp") an interrupted conversion left in
// the sidecar cache. Only for the start, before any conversion runs.
void clear_unfinished_conversions(const std::filesystem::path& side);

}  // namespace velta::subs
