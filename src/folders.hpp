// The folder overview of the owner page: files grouped by their first folder
// below each root's common folder.
#pragma once

#include "error.hpp"
#include "task.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velta {

class FileIndex;
class MediaRoots;

struct FolderSummary {
    std::optional<std::string> name;  // null for the unnamed and the rest rows
    bool rest = false;
    uint64_t films = 0;
    uint64_t episodes = 0;
    bool readable = true;

    std::string to_json() const;
};

struct FolderFile {
    std::filesystem::path root;
    std::string rel;
    bool looks_tv = false;
};

// Groups `files` under `roots`; `readable_dir` tells whether a folder path is readable.
std::vector<FolderSummary> group_folders(
    const std::vector<FolderFile>& files, const std::vector<std::filesystem::path>& roots,
    const std::function<bool(const std::filesystem::path&)>& readable_dir);

// The overview of the indexed files under the effective roots, with each
// folder's readability, computed on the blocking pool.
Task<Result<std::vector<FolderSummary>>> folders(const FileIndex& index, const MediaRoots& roots);

}  // namespace velta
