// Served subtitle files: sidecars converted to WebVTT on first request and
// kept in the sidecar cache folder, one conversion per subtitle at a time;
// embedded text streams as the extraction passes left them.
#pragma once

#include "error.hpp"
#include "media_file.hpp"
#include "probe_parse.hpp"
#include "single_flight.hpp"
#include "store.hpp"
#include "subs/listing.hpp"
#include "subs/pass.hpp"
#include "subs/sidecars.hpp"
#include "task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velta::subs {

// A sidecar larger than this is not converted: it gets the failure marker.
inline constexpr uint64_t kMaxSidecarBytes = 32 * 1024 * 1024;

class Subtitles : public std::enable_shared_from_this<Subtitles> {
  public:
    // The sidecar cache is cache_base/subs/side, the extracted streams
    // data_dir/subs/emb; both are created here, and what an earlier run left
    // unfinished in them (passes, temporary files) is deleted.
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

    // The stored sidecars of `file`, in `n` order; a stored kind other than
    // the three gives no sidecar.
    Task<Result<std::vector<Sidecar>>> sidecars(const MediaFile& file);
    // The stream indexes whose extracted WebVTT file is in place for the
    // file as it is now (same size and modification time).
    Task<std::set<uint32_t>> extracted(const MediaFile& file);
    // The extracted WebVTT file of stream `index`, when there is one.
    Task<std::optional<std::filesystem::path>> embedded_vtt(const MediaFile& file, uint32_t index);
    // What a player is offered for `file` given its probed subtitle streams,
    // labelled in `interface_language`.
    Task<Result<std::vector<ListedSubtitle>>> list(const MediaFile& file,
                                                   const std::vector<SubtitleStream>& streams,
                                                   std::string_view interface_language);

    // Runs the extraction pass of `task` (one ffmpeg at a time is the
    // caller's rule).
    Task<PassResult> start_task(const PassTask& task, PassControl& control,
                                std::chrono::milliseconds limit);

    // Deletes cache entries no stored sidecar or current file can use any
    // more: run after every reload, with the reloaded files.
    Task<void> tidy(std::shared_ptr<const std::vector<MediaFile>> files);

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
