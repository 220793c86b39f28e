// What the library scan hands to the pieces it calls for one folder and one file.
#pragma once

#include "matching/path_reading.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velta {

// One folder while the walk handles its entries.
struct DirInfo {
    std::filesystem::path root;            // the media root as listed for the scan
    std::filesystem::path canonical_root;  // its canonical path
    std::filesystem::path real;            // the folder's real path
    std::string rel;                       // relative text from the root; "" for the root itself
    // Lower-cased entry name → the name as found on disk, for the .nfo files
    // (the only names looked up by name).
    std::unordered_map<std::string, std::string> names;
    // Subtitle files of the folder, and of a "subs"/"subtitles" subfolder as "Subs/name.srt".
    std::vector<std::string> subtitle_names;
    std::vector<std::string> video_names;
};

// The .nfo part of a file's stored reading from the previous scan.
struct StoredNfo {
    std::string signature;                // joined signature of the candidates, "" when none
    std::optional<uint64_t> id;           // "nfoId"
    std::optional<WorkKind> kind;         // "nfoKind"
    std::optional<int64_t> read_version;  // "nfoRead"
};

}  // namespace velta
