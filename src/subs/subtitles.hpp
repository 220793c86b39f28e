// Served subtitle files: sidecars converted to WebVTT on first request and
// kept in the sidecar cache folder, one conversion per subtitle at a time.
#pragma once

#include "error.hpp"
#include "media_file.hpp"
#include "single_flight.hpp"
#include "store.hpp"
#include "task.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velta::subs {

// A sidecar larger than this is not converted: it gets the failure marker.
inline constexpr uint64_t kMaxSidecarBytes = 32 * 1024 * 1024;

class Subtitles : public std::enable_shared_from_this<Subtitles> {
  public:
    // The sidecar cache is cache_base/subs/side, the extracted streams
    // data_dir/subs/emb; both are created here.
    static Result<std::shared_ptr<Subtitles>> open(Store store,
                                                   const std::filesystem::path& cache_base,
                                                   const std::filesystem::path& data_dir,
                                                   std::filesystem::path ffmpeg);

    const std::filesystem::path& side_dir() const { return side_; }
    const std::filesystem::path& emb_dir() const { return emb_; }

    // The WebVTT file of sidecar `n` of `file`: the cached one, else converted
    // now. Nothing when there is no such sidecar, its file cannot be read or
    // it did not convert; a failed conversion is not tried again until the
    // sidecar file changes (size or modification time).
    Task<Result<std::optional<std::filesystem::path>>> vtt(const MediaFile& file, int64_t n);

    Subtitles(Store store, std::filesystem::path side, std::filesystem::path emb,
              std::filesystem::path ffmpeg);

  private:
    using Conversions = SharedRuns<std::optional<std::filesystem::path>>;
    Task<Result<std::optional<std::filesystem::path>>> convert_now(MediaFile file, int64_t n);

    Store store_;
    std::filesystem::path side_;
    std::filesystem::path emb_;
    std::filesystem::path ffmpeg_;
    Conversions converting_;  // by file id "-" n
};

}  // namespace velta::subs
