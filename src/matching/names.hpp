// Whether the names read from a file name a wanted work, and which library
// files answer a request for a film, an episode or an episode title. Pure
// functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "matching/path_reading.hpp"

namespace velta {

// Every "э" made "е".
std::string fold(std::string_view s);
// fold, then every "ь" and "ъ" removed.
std::string soft(std::string_view s);

// The wanted titles, prepared once per request for set lookups.
struct PreparedNames {
    std::unordered_set<std::string> normalized;  // normalize_title of each title, empties dropped
    std::unordered_set<std::string> folded;      // fold of each normalized title
    std::unordered_set<std::string> soft;        // soft of each normalized title
    std::unordered_set<std::string> bare;        // fold(bare(...)) of three words or more
};

PreparedNames prepare_names(const std::vector<std::string>& titles);

// Whether one of the reading's names (or the name less a final " 1") is one of
// the prepared titles: folded, softened (transliterated names only) or bare.
bool names_match(const Reading& reading, const PreparedNames& prepared);
// prepare_names, then names_match.
bool names_work(const Reading& reading, const std::vector<std::string>& titles);

enum class YearFit { fits, does_not_fit, unknown };

// Whether a year or span of the reading lies within `tolerance` years of
// `year`; unknown without a year or when the reading has no years or spans.
YearFit year_fits(const Reading& reading, std::optional<std::uint16_t> year,
                  std::uint16_t tolerance);

// What a client asks for.
struct WorkQuery {
    std::optional<std::uint64_t> tmdb_id;
    std::vector<std::string> titles;
    std::vector<std::string> episode_titles;
    std::optional<std::uint32_t> season;
    std::optional<std::uint32_t> episode;
    std::optional<std::uint32_t> absolute;
    std::optional<std::uint16_t> year;
    std::optional<std::uint32_t> runtime;  // minutes
    bool tv = false;                       // a series is wanted, else a film
};

// The reading of the i-th library file.
using ReadingAt = std::function<const FileReading&(std::size_t)>;

// Positions (0 to count - 1) of the files that answer the query, in library
// order: by explicit id, else by names and slot (season, episode, absolute
// number), else by episode title; several candidates are narrowed to those of
// the query's year when any has it.
std::vector<std::size_t> find_work(std::size_t count, const ReadingAt& reading_at,
                                   const WorkQuery& query);
std::vector<std::size_t> find_work(std::span<const FileReading> files, const WorkQuery& query);

// Whether the file's duration must be compared with the query's runtime: a
// film query with a runtime, for a file with neither an explicit id nor years.
bool needs_length_check(const FileReading& file, const WorkQuery& query);

}  // namespace velta
