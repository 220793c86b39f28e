// Serve-time access to indexed files: a file is opened only when, with every
// link resolved, it lies inside its root's resolved path.
#pragma once

#include "error.hpp"
#include "media_file.hpp"
#include "task.hpp"

#include <memory>
#include <optional>

namespace velta {

class FileIndex;

class FileAccess {
  public:
    // The resolved roots are cached, and forgotten after each reload of `index`.
    explicit FileAccess(FileIndex& index);
    FileAccess(const FileAccess&) = delete;
    FileAccess& operator=(const FileAccess&) = delete;

    // Nothing when the file is gone or would lead outside its root; an error
    // for any other failure to open it.
    Task<Result<std::optional<OpenedFile>>> open_file(const MediaFile& file);

  private:
    struct RootCache;
    std::shared_ptr<RootCache> roots_;
};

}  // namespace velta
