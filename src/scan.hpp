// The library scan: walks the media roots, records video files with their
// readings and sidecars, and brings the files and sidecars tables up to date.
#pragma once

#include "error.hpp"
#include "matching/path_reading.hpp"
#include "runtime.hpp"
#include "scan_types.hpp"
#include "store.hpp"
#include "subs/sidecars.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velta {

// First 16 hex digits of SHA-256 over the root text, a zero byte and the relative path.
std::string file_id(std::string_view root_text, std::string_view rel);
bool is_video_name(std::string_view name);
bool is_skipped_dir(std::string_view name);

// The JSON of the `reading` column.
struct StoredReading {
    FileReading file;
    std::string nfo;  // joined .nfo signature, "" when none
    std::optional<uint64_t> nfo_id;
    std::optional<WorkKind> nfo_kind;
    std::optional<int64_t> nfo_read;
    std::optional<std::string> subs;  // sidecar paths joined with "|"
};
std::string stored_reading_json(const StoredReading& r);
Result<StoredReading> parse_stored_reading(std::string_view text);
// Only the .nfo members of a stored reading, without building the file reading.
std::optional<StoredNfo> parse_stored_nfo(std::string_view text);

// One row of the files table.
struct FileRow {
    std::string id;
    std::string root;
    std::string rel;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string reading;
};
// Every row: "SELECT id, root, rel, size, mtime, reading FROM files".
Result<std::vector<FileRow>> load_file_rows(Db& db);

struct KnownRow {
    std::string root;
    std::string rel;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string reading;
};

struct SeenFile {
    std::string id;
    std::string root;  // root text
    std::string rel;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string reading;  // StoredReading JSON
    std::vector<subs::Sidecar> sidecars;
};

// A place the walk could not read: a whole root (rel "") or a folder or file under it.
struct Unreadable {
    std::string root;
    std::string rel;
};

struct WalkResult {
    std::vector<SeenFile> seen;  // in the order found
    std::vector<Unreadable> unreadable;
};

// Walks every root (blocking). `on_count` hears the number of videos found so far.
WalkResult walk_roots(const std::vector<std::filesystem::path>& roots,
                      const std::unordered_map<std::string, KnownRow>& known,
                      const std::function<void(uint64_t)>& on_count);

struct ScanResult {
    uint64_t total = 0;
    uint64_t new_files = 0;
    uint64_t gone = 0;
    uint64_t written = 0;  // rows written: new and changed files
};

// One whole scan over `roots` (made absolute and deduplicated here): walk,
// write changes in batches, delete what is gone, remove orphans. The library
// reload and the progress end are the caller's.
Task<Result<ScanResult>> scan(Store store, std::vector<std::filesystem::path> roots,
                              std::function<void(uint64_t)> on_count);

}  // namespace velta
