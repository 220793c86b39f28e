// Running ffprobe on one file and keeping its description in the probes table.
#pragma once

#include <chrono>
#include <filesystem>

#include "error.hpp"
#include "probe_parse.hpp"
#include "store.hpp"
#include "task.hpp"

namespace velta {

struct MediaFile;

// Runs ffprobe on `file` with the output caps and the 15-second limit, and
// classifies the outcome (spawn failure, time-out, exit status).
Task<ProbeResult> run_ffprobe(const std::filesystem::path& ffprobe,
                              const std::filesystem::path& file);
// The same with another time limit (tests use a short one).
Task<ProbeResult> run_ffprobe(const std::filesystem::path& ffprobe,
                              const std::filesystem::path& file,
                              std::chrono::milliseconds time_limit);

// Probes `abs_path` and stores the outcome for `file` (its id, size and mtime
// as scanned) at the current probe version: the description on success, the
// unreadable placeholder when ffprobe rejects the file. Returns what was
// stored; a transient failure stores no probe and is returned as the error.
// ffprobe is handed the path with its links resolved, and only when that stays
// inside the file's resolved root (else the placeholder is stored). A
// transient failure to read the file itself (permission denied, I/O error)
// adds one to its row in probe_failures, started again when size or mtime
// changed; any stored outcome removes that row.
Task<Result<ProbeInfo>> probe_and_keep(const Store& store, const std::filesystem::path& ffprobe,
                                       const MediaFile& file,
                                       const std::filesystem::path& abs_path);

}  // namespace velta
