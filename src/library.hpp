// The in-memory library: the scanned files with a map by id, swapped whole
// after each scan; safe file access inside the roots; rescans as one flight.
#pragma once

#include "error.hpp"
#include "folders.hpp"
#include "probe_parse.hpp"
#include "roots.hpp"
#include "runtime.hpp"
#include "scan.hpp"
#include "scan_progress.hpp"
#include "store.hpp"
#include "work_pool.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace velta {

// A path shared by every copy: all files of one root hold one path object.
class SharedPath {
  public:
    SharedPath() : path_(empty()) {}
    explicit SharedPath(std::filesystem::path p)
        : path_(std::make_shared<const std::filesystem::path>(std::move(p))) {}
    SharedPath(const char* p) : SharedPath(std::filesystem::path(p)) {}  // NOLINT: tests

    operator const std::filesystem::path&() const { return *path_; }  // NOLINT: reads as a path
    const std::filesystem::path& get() const { return *path_; }
    bool operator==(const SharedPath& other) const { return *path_ == *other.path_; }

  private:
    // One empty path for every default one: an index is sized before it is filled.
    static const std::shared_ptr<const std::filesystem::path>& empty() {
        static const auto none = std::make_shared<const std::filesystem::path>();
        return none;
    }
    std::shared_ptr<const std::filesystem::path> path_;
};

struct MediaFile {
    std::string id;
    SharedPath root;
    std::string rel;
    uint64_t size = 0;
    int64_t mtime = 0;
    FileReading reading;
    std::string nfo;
    std::optional<uint64_t> nfo_id;
    std::optional<WorkKind> nfo_kind;
    std::optional<int64_t> nfo_read;
    std::optional<std::string> subs;
};

// A file opened for serving: the descriptor closes with the last copy.
struct OpenedFile {
    std::shared_ptr<int> fd;
    uint64_t size = 0;
    int64_t mtime = 0;
};

// The error of a rescan asked for after Library::stop_scans.
inline constexpr std::string_view kScansRefused = "scan not started: scans are stopped";

// Errors that mean a file is gone (or no longer ours to read).
bool is_gone_err(int error_number);

class Library : public std::enable_shared_from_this<Library> {
  public:
    using Files = std::vector<MediaFile>;

    // Static roots from the configured folders, saved roots from the store; loads the index.
    static Result<std::shared_ptr<Library>> open(Store store,
                                                 const std::vector<std::filesystem::path>& media,
                                                 const std::filesystem::path& data_dir,
                                                 std::shared_ptr<WorkPool> work);

    // Reloads the index from the files table, then calls the listeners.
    Result<void> reload();
    void on_reload(std::function<void()> listener);

    std::shared_ptr<const Files> files() const;
    std::optional<MediaFile> by_id(std::string_view id) const;
    // The root joined with the components of rel; "", "." and ".." are skipped.
    static std::filesystem::path abs_path(const MediaFile& file);
    // Nothing when the file is gone or would lead outside its root.
    Task<Result<std::optional<OpenedFile>>> open_file(const MediaFile& file);
    Task<Result<std::vector<FolderSummary>>> folders() const;

    // The stored probe while the file's size and mtime are unchanged; nothing
    // when there is no row or it does not decode.
    Task<Result<std::optional<ProbeInfo>>> cached(const MediaFile& file) const;
    // The stored probe, else the result of probing now. At most one probe per
    // file id runs at a time: later callers wait for the running one, and a
    // caller that stops waiting leaves the probe running to its end.
    Task<Result<ProbeInfo>> info(const MediaFile& file, const std::filesystem::path& ffprobe);
    // Callers waiting for the running probe of a file; 0 when none runs.
    size_t probe_waiters(std::string_view id) const;

    // Starts a scan, or joins the one running; every caller gets that scan's
    // result. After stop_scans it fails at once with kScansRefused.
    Task<Result<ScanResult>> rescan();
    // Stops a running scan (it ends soon with kScanStopped, the database as its
    // last finished batch left it) and refuses every later one. Does not wait.
    void stop_scans();
    // Waits at most `limit` for a running scan, and any scan queued after it,
    // to end; true when none runs.
    Task<bool> settle(std::chrono::milliseconds limit);
    // Waits for a running scan, and any scan queued after it, to end; returns
    // at once when none runs.
    Task<void> settle();

    ScanProgress& progress() { return progress_; }
    const ScanProgress& progress() const { return progress_; }
    MediaRoots& roots() { return *roots_; }
    const Store& store() const { return store_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }

    Library(Store store, std::shared_ptr<MediaRoots> roots, std::filesystem::path data_dir,
            std::shared_ptr<WorkPool> work);

  private:
    struct Index {
        Files files;
        std::unordered_map<std::string_view, size_t> by_id;  // views into `files`
    };
    struct Flight;
    struct ProbeFlight;

    Task<void> run_scan(std::shared_ptr<Flight> flight);
    // Runs the scan that root changes during the last one queued, and logs its end.
    Task<void> follow_up_scan(std::shared_ptr<Flight> flight);
    // Forgets the canonical roots and tells the listeners.
    void after_reload();
    Task<void> run_probe(std::shared_ptr<ProbeFlight> flight, MediaFile file,
                         std::filesystem::path ffprobe);

    Store store_;
    std::shared_ptr<MediaRoots> roots_;
    std::filesystem::path data_dir_;
    std::shared_ptr<WorkPool> work_;

    mutable std::shared_mutex index_mutex_;
    std::shared_ptr<const Index> index_;

    std::mutex canonical_mutex_;
    std::unordered_map<std::string, std::filesystem::path> canonical_roots_;

    std::mutex listeners_mutex_;
    std::vector<std::function<void()>> listeners_;

    mutable std::mutex probes_mutex_;
    std::unordered_map<std::string, std::shared_ptr<ProbeFlight>> probing_;

    std::mutex scan_mutex_;
    std::shared_ptr<Flight> running_;
    std::stop_source stop_scans_;
    ScanProgress progress_;
};

}  // namespace velta
