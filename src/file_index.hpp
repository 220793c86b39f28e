// The in-memory index of the files table: every file whose stored reading
// parses, in table order, with a map by id. A reload builds a new index and
// swaps it in whole, so readers see the old one or the new one, never a mix.
#pragma once

#include "error.hpp"
#include "media_file.hpp"
#include "store.hpp"
#include "work_pool.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velta {

class FileIndex {
  public:
    using Files = std::vector<MediaFile>;

    // An empty index until the first reload; readings are parsed on `work`.
    FileIndex(Store store, std::shared_ptr<WorkPool> work);
    FileIndex(const FileIndex&) = delete;
    FileIndex& operator=(const FileIndex&) = delete;

    // An index loaded from the files table. Fails with the database text.
    static Result<std::shared_ptr<FileIndex>> open(Store store, std::shared_ptr<WorkPool> work);

    // Reads the files table into a new index, swaps it in, then calls the
    // listeners. Rows whose reading does not parse are left out (the next scan
    // rewrites them). Fails only on a database error; the old index then
    // stays. Blocking.
    Result<void> reload();
    // Calls the listeners as a reload does, for a scan that left the table as
    // the index already holds it.
    void notify_unchanged();
    // Adds a listener called after every reload (and notify_unchanged), in
    // registration order, with no lock held.
    void on_reload(std::function<void()> listener);

    // The whole list; the snapshot stays valid while held.
    std::shared_ptr<const Files> files() const;
    std::optional<MediaFile> by_id(std::string_view id) const;

  private:
    struct Index {
        Files files;
        std::unordered_map<std::string_view, size_t> by_id;  // views into `files`
    };
    void call_listeners();

    Store store_;
    std::shared_ptr<WorkPool> work_;

    mutable std::shared_mutex index_mutex_;
    std::shared_ptr<const Index> index_;

    std::mutex listeners_mutex_;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace velta
