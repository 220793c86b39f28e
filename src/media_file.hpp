// The record of one scanned video file, shared by the index, file access and
// the probe side.
#pragma once

#include "matching/path_reading.hpp"

#include <velta_base/fd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// The root joined with the components of rel; "", "." and ".." are skipped,
// so a stored rel never leads out of its root.
std::filesystem::path abs_path(const MediaFile& file);

// A file opened for serving: the descriptor closes with the last copy.
struct OpenedFile {
    SharedFd fd;
    uint64_t size = 0;
    int64_t mtime = 0;
};

// `path` opened for reading when it is a regular file, with its size and
// modification time; nothing otherwise. A FIFO or device in its place cannot
// hold the caller in open(): the type is checked before anything is read.
std::optional<OpenedFile> open_regular(const std::filesystem::path& path);

// The indexed files as they stand now; a background pass takes one snapshot.
using FilesSnapshot = std::function<std::shared_ptr<const std::vector<MediaFile>>()>;

// Errors that mean a file is gone (or no longer ours to read).
bool is_gone_err(int error_number);

}  // namespace velta
