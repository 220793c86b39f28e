// The owner's report of files that do not play on a typical television: every
// file with a current probe is judged, the reasons of the first 200 listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "playability.hpp"
#include "task.hpp"
#include "work_pool.hpp"

namespace velta {

class Store;

struct NotPlayingFile {
    std::string name;
    std::optional<std::string> folder;
    std::vector<WhyNot> reasons;

    nlohmann::ordered_json to_json_value() const;
};

struct NotPlaying {
    std::vector<NotPlayingFile> files;  // the first kNotPlayingListed, by root then path
    std::uint64_t total = 0;            // every file that does not play

    nlohmann::ordered_json to_json_value() const;
    std::string to_json() const;
};

inline constexpr std::size_t kNotPlayingListed = 200;
inline constexpr std::size_t kNotPlayingPage = 500;
// Transient read failures in a row of an unchanged file (permission denied,
// I/O errors) after which it is listed as "unreadable"; it is still retried.
inline constexpr std::int64_t kUnreadableAfter = 3;

// Reads the files and their current probes (same size and mtime) page by page,
// letting other tasks run between pages, and judges each against
// DecoderProfile::typical_tv(), and lists the files that failed to read
// kUnreadableAfter times in a row. Stored probe text that does not read is
// skipped. Each page is judged in chunks on `work`.
Task<Result<NotPlaying>> not_playing_report(const Store& store, WorkPool& work);

}  // namespace velta
