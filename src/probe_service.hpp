// A file's probe on request: the stored one while the file is unchanged, else
// one run of ffprobe shared by every caller that asks meanwhile.
#pragma once

#include "error.hpp"
#include "media_file.hpp"
#include "probe_parse.hpp"
#include "single_flight.hpp"
#include "store.hpp"
#include "task.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velta {

// Create with make_shared: a running probe holds the service until it ends.
class ProbeService : public std::enable_shared_from_this<ProbeService> {
  public:
    explicit ProbeService(Store store);
    ProbeService(const ProbeService&) = delete;
    ProbeService& operator=(const ProbeService&) = delete;

    // The stored probe while the file's size and mtime are unchanged; nothing
    // when there is no row or it does not decode.
    Task<Result<std::optional<ProbeInfo>>> cached(const MediaFile& file) const;
    // The stored probe, else the result of probing now. At most one probe per
    // file id runs at a time: later callers wait for the running one, and a
    // caller that stops waiting leaves the probe running to its end.
    Task<Result<ProbeInfo>> info(const MediaFile& file, const std::filesystem::path& ffprobe);
    // Callers waiting for the running probe of a file; 0 when none runs.
    size_t probe_waiters(std::string_view id) const;

  private:
    using ProbeRuns = SharedRuns<ProbeInfo>;
    Task<Result<ProbeInfo>> probe_now(MediaFile file, std::filesystem::path ffprobe);

    Store store_;
    ProbeRuns probing_;  // by file id
};

}  // namespace velta
