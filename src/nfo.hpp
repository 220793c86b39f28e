// Explicit TMDB ids from .nfo files beside the media, read during a scan. An
// unchanged set of .nfo files (same paths, sizes and modification times) is
// not read again: the previous scan's outcome is reused.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "matching/path_reading.hpp"
#include "scan_types.hpp"

namespace velta {

// Larger .nfo files are never read.
inline constexpr std::uint64_t kMaxNfoBytes = 65'536;

// Version of the .nfo reading written with each stored outcome.
inline constexpr std::int64_t kNfoReadVersion = 2;

struct NfoLookup {
    bool found = false;
    uint64_t id = 0;
    std::optional<WorkKind> kind;
    std::optional<std::string> signature;  // joined candidate signatures; nothing when dropped
};

// What one .nfo text says: the id (none for an episode's .nfo) and the kind
// named by the root element.
struct NfoText {
    std::optional<uint64_t> id;
    std::optional<WorkKind> kind;
};
NfoText parse_nfo(std::string_view text);

// Signatures and read outcomes of the .nfo files met during one scan. Plain
// blocking file I/O; one scan's walk uses it from one thread.
class NfoCache {
  public:
    NfoCache();

    // One video file: `rel` is its relative text from the root, `reading` its path reading,
    // `stored` the .nfo part of its stored reading from the last scan (nothing for a new file).
    NfoLookup resolve(const DirInfo& dir, std::string_view rel, const FileReading& reading,
                      const StoredNfo* stored);
    // The same, with the stored part read only when some candidate exists.
    NfoLookup resolve(const DirInfo& dir, std::string_view rel, const FileReading& reading,
                      const std::function<std::optional<StoredNfo>()>& stored);

  private:
    struct Signed {
        std::filesystem::path path;  // canonical
        std::uint64_t size = 0;
        std::string text;  // path ":" size ":" mtime_ms
    };
    // Read outcome of one canonical path; nothing when the file could not be read.
    struct Content {
        bool too_large = false;
        NfoText nfo;
    };

    const std::optional<Signed>& signature_of(const DirInfo& dir,
                                              const std::filesystem::path& candidate);
    const std::optional<Content>& content_of(const Signed& file);

    // Keyed by canonical root, a zero byte and the candidate path: whether a
    // candidate lies inside its root depends on the root.
    std::unordered_map<std::string, std::optional<Signed>> signatures_;
    std::unordered_map<std::string, std::optional<Content>> contents_;
};

// Milliseconds since the Unix epoch, rounded down.
int64_t mtime_ms(const std::filesystem::file_time_type& t);
int64_t mtime_ms(const struct timespec& t);  // e.g. stat's st_mtim

}  // namespace velta
