// The library scan: walks the media roots, records video files with their
// readings and sidecars, and brings the files and sidecars tables up to date.
#pragma once

#include "error.hpp"
#include "matching/path_reading.hpp"
#include "scan_types.hpp"
#include "store.hpp"
#include "stored_reading.hpp"
#include "subs/sidecars.hpp"
#include "task.hpp"
#include "work_pool.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velta {

using Sha256 = std::array<unsigned char, 32>;
// SHA-256 over `a`, one zero byte and `b`.
Sha256 sha256_joined(std::string_view a, std::string_view b);
// First 16 hex digits of SHA-256 over the root text, a zero byte and the relative path.
std::string file_id(std::string_view root_text, std::string_view rel);
bool is_video_name(std::string_view name);
bool is_skipped_dir(std::string_view name);

// One row of the files table.
struct FileRow {
    std::string id;
    std::string root;
    std::string rel;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string reading;
};
// The error of a scan ended by a stop request.
inline constexpr std::string_view kScanStopped = "scan stopped";

// Every row: "SELECT id, root, rel, size, mtime, reading FROM files".
Result<std::vector<FileRow>> load_file_rows(Db& db);
// The same rows one by one, until `take` answers false.
Result<void> for_each_file_row(Db& db, const std::function<bool(FileRow&&)>& take);

// The files rows of the last scan, by id.
struct KnownRows {
    std::vector<FileRow> rows;
    std::unordered_map<std::string_view, size_t> by_id;  // views into `rows`, which never grows

    const FileRow* find(std::string_view id) const {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : &rows[it->second];
    }
};
// Fails with kScanStopped once `stop` is requested.
Result<KnownRows> load_known_rows(Db& db, std::stop_token stop = {});

struct SeenFile {
    std::string id;
    std::string root;  // root text
    std::string rel;
    uint64_t size = 0;
    int64_t mtime = 0;
    // The StoredReading JSON, left empty when the known row's text stays:
    // `kept_reading` then views it in the known rows, which outlive the walk.
    std::string reading;
    std::string_view kept_reading;
    std::vector<subs::Sidecar> sidecars;

    std::string_view reading_text() const {
        return reading.empty() ? kept_reading : std::string_view(reading);
    }
};

// A place the walk could not read: a whole root (rel "") or a folder or file under it.
struct Unreadable {
    std::string root;
    std::string rel;
};

// The videos of a walk, read (path readings, .nfo ids, sidecars) in jobs on
// the work pool, in blocks taken in walk order: the files read so far can be
// used while the rest are read. Destroying it stops the reading.
class WalkReader {
  public:
    // Starts listing the roots and reads the videos as they are found, once
    // `known`, the rows of the last scan, gives them (it is asked at once on
    // the calling thread, so they load while the first folders are listed;
    // blocking). When it gives nothing no file is read. `on_count` hears the
    // number of videos read so far. A request on `stop` stops listing and
    // reading, as stop() does, without waiting. The listing and the reading
    // run on `work`, which must outlive the reader; an error when it refuses
    // the walk.
    static Result<std::unique_ptr<WalkReader>> start(
        WorkPool& work, const std::vector<std::filesystem::path>& roots,
        const std::function<const KnownRows*()>& known, std::function<void(uint64_t)> on_count,
        std::stop_token stop = {});
    ~WalkReader();
    WalkReader(const WalkReader&) = delete;
    WalkReader& operator=(const WalkReader&) = delete;

    struct Read {
        size_t count = 0;  // videos read from the first on, in the order found
        bool all = false;  // the walk has ended and every video it found is read
    };
    // Blocks until the first `n` videos are read or the walk has ended with
    // fewer; the calling thread reads ready videos itself meanwhile.
    // After a stop it says all at once: what was read is then not the whole walk.
    Read wait_read(size_t n);
    // A video among those read.
    const SeenFile& file(size_t i) const;
    // Complete once wait_read has said all.
    const std::vector<Unreadable>& unreadable() const;
    // The texts of the roots that listed no entries at all; complete with unreadable().
    const std::vector<std::string>& empty_roots() const;
    // Why the walk ended early, when it did; wait_read then says all.
    const std::optional<std::string>& failure() const;
    // Stops listing and reading and waits for its jobs (blocking).
    void stop();

  private:
    struct State;
    explicit WalkReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

struct ScanResult {
    uint64_t total = 0;
    uint64_t new_files = 0;
    uint64_t gone = 0;
    uint64_t written = 0;  // rows written: new and changed files
};

// Logs how a scan with `label` ended: "scan (label): N files, N new, N gone"
// on standard output, or "scan (label) failed: error" on standard error.
void log_scan_outcome(std::string_view label, const Result<ScanResult>& result);

// One whole scan over `roots` (made absolute and deduplicated here): walk,
// write changes in batches, delete what is gone, remove orphans. The library
// reload and the progress end are the caller's.
//
// A request on `stop` ends the scan soon with kScanStopped: the walk stops
// listing and reading, the writer starts no further batch (one in flight
// commits whole, or gives up waiting for a locked database), and nothing is
// deleted as gone unless the walk had ended. The next scan completes the work.
// The CPU-bound parts run on `work`.
Task<Result<ScanResult>> scan(Store store, WorkPool& work, std::vector<std::filesystem::path> roots,
                              std::function<void(uint64_t)> on_count, std::stop_token stop = {});

}  // namespace velta
