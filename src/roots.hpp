// The media roots: folders whose trees a scan walks. Static roots come from the
// configuration and never change; saved roots live in the "media_roots" table
// and are added and removed by the owner at run time.
#pragma once

#include "error.hpp"
#include "sqlite.hpp"
#include "store.hpp"
#include "task.hpp"

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velta {

enum class RootErrorKind {
    invalid_path,
    not_found,
    not_directory,
    not_readable,
    already_exists,
    static_root,
    database,  // message carries SQLite's text
};

struct RootError {
    RootErrorKind kind = RootErrorKind::invalid_path;
    std::string message;

    RootError() = default;
    explicit RootError(RootErrorKind k);
    RootError(RootErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

    // The ErrorBody code: "invalid_path", "not_found", "not_directory",
    // "not_readable", "already_exists", "static_root"; "internal_error" for a
    // database error.
    std::string_view code() const;
    // 400, 404, 409, or 500 for a database error.
    int status() const;
};

// Thrown only by RootResult::value() on an error.
[[noreturn]] void throw_exception_from_error(const RootError& e, const boost::source_location&);

template <class T = void>
using RootResult = boost::system::result<T, RootError>;

// One root as the owner page lists it.
struct ConfiguredRoot {
    std::filesystem::path path;
    bool managed = false;   // a saved root, which the owner may remove
    bool readable = false;  // is_readable_dir when listed
};

// {"path", "managed", "readable"} in this order; the path converted leniently.
nlohmann::ordered_json to_json(const ConfiguredRoot& root);

// The path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string root_text(const std::filesystem::path& path);

// The typed text as an absolute path: trimmed, "~" and "~/..." expanded from
// HOME, "." components, repeated "/" and a trailing "/" removed; ".." is kept
// and nothing is looked up on disk. Fails with invalid_path.
RootResult<std::filesystem::path> normalize_user_root(std::string_view typed);

// The path as a lexically absolute path rebuilt from its components (relative
// paths are joined to the working folder; ".." is kept).
std::filesystem::path rebuild_absolute(const std::filesystem::path& path);

// Success when the path (following links) is a directory that can be opened
// for listing; otherwise not_found, not_directory or not_readable. Touches disk.
RootResult<void> validate_readable_dir(const std::filesystem::path& path);

// True exactly when the path is a directory that can be opened for listing.
bool is_readable_dir(const std::filesystem::path& path);

// The saved roots in stored order ("added_at", then path).
Result<std::vector<std::filesystem::path>> load_saved_roots(Db& db);

// Holds both root lists. Coroutine members must be awaited while the object
// lives. Thread-safe: the saved list sits behind a reader-writer lock held only
// to copy or change the list, never across database or file-system work.
class MediaRoots {
  public:
    MediaRoots(Store store, std::vector<std::filesystem::path> static_roots,
               std::vector<std::filesystem::path> saved_roots);
    MediaRoots(const MediaRoots&) = delete;
    MediaRoots& operator=(const MediaRoots&) = delete;

    // Rebuilds each configured folder (rebuild_absolute), drops duplicates, and
    // loads the saved roots on the calling thread. Fails with the database text.
    static Result<std::shared_ptr<MediaRoots>> open(
        Store store, const std::vector<std::filesystem::path>& configured);

    // The roots to scan: static roots in order, then saved roots in order, each
    // path once.
    std::vector<std::filesystem::path> effective() const;

    // Static roots (managed false) then saved roots (managed true), each path
    // once, with readability checked on the blocking pool.
    Task<std::vector<ConfiguredRoot>> list() const;

    // Adds the typed folder as a saved root: stored first, then listed.
    Task<RootResult<ConfiguredRoot>> add(std::string typed);

    // Removes the typed folder from the saved roots. False when no saved root
    // had that path; static_root for a configured one.
    Task<RootResult<bool>> remove(std::string typed);

    const std::vector<std::filesystem::path>& static_roots() const { return static_; }

    // Counts the changes of the saved list; a reader that took effective()
    // after reading it knows its copy is stale when the count has moved.
    uint64_t changes() const { return changes_.load(); }

  private:
    Store store_;
    const std::vector<std::filesystem::path> static_;
    mutable std::shared_mutex saved_mutex_;
    std::vector<std::filesystem::path> saved_;
    std::atomic<uint64_t> changes_{0};
};

}  // namespace velta
