// The probe queue: a background round that gives every library file a current
// row in the probes table, newest files first, one ffprobe at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "media_file.hpp"
#include "rounds.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace velta {

class ChangeSignal;

using SkipSet = std::unordered_set<std::string>;

// The files without a current probe row (version at least the current probe
// version, same size and mtime) and outside `skip`, newest mtime first; equal
// times keep their order. A failing query counts as no rows at all. The
// pointers are into `files`.
Task<std::vector<const MediaFile*>> unprobed(const Store& store,
                                             const std::vector<MediaFile>& files,
                                             const SkipSet& skip);

// The stored description of `file` while its size and mtime are unchanged, of
// any probe version; nothing when there is no such row.
Task<Result<std::optional<std::string>>> probed(const Store& store, const MediaFile& file);

class ProbeQueue : public std::enable_shared_from_this<ProbeQueue> {
  public:
    // Starts the round on `ex`; its first pass runs at once. Each time the
    // queue runs out of work it clears the skip set, then calls `after_idle`
    // (when given).
    static std::shared_ptr<ProbeQueue> start(asio::any_io_executor ex, Store store,
                                             FilesSnapshot files, std::filesystem::path ffprobe,
                                             std::function<void()> after_idle = {});

    ProbeQueue(Store store, FilesSnapshot files, std::filesystem::path ffprobe,
               std::function<void()> after_idle);

    // Asks for a fresh pass. Never blocks.
    void kick() const;
    // Ends the round: a probe in flight is dropped (its ffprobe is killed) and
    // the round task has ended when this returns. Later calls return at once.
    Task<void> stop();

    const RoundHandle& round() const { return *round_; }
    // Files whose probe failed transiently in the current busy period.
    SkipSet skipped() const;

  private:
    Task<void> pass(const RoundHandle& round);
    void idle();

    Store store_;
    FilesSnapshot files_;
    std::filesystem::path ffprobe_;
    std::function<void()> after_idle_;
    std::shared_ptr<ChangeSignal> stopping_;
    std::optional<RoundHandle> round_;

    mutable std::mutex skip_mutex_;
    SkipSet skip_;
};

}  // namespace velta
