// What a file path says about the work it holds, read from the path alone:
// titles, years, season and episode, anime-style absolute numbers, an episode
// title, the series folder's reading and an explicit TMDB id. Pure functions,
// safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matching/normalize.hpp"

namespace velta {

enum class WorkKind { movie, tv };

// What one name says.
struct Reading {
    std::vector<std::string> names;  // normalised candidate titles, unique, in order found
    std::vector<std::uint16_t> years;
    std::optional<std::vector<std::string>> transliterated;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> spans;  // "1994-1998"
    bool collection = false;

    bool operator==(const Reading&) const = default;
};

// The name without a trailing "." and 2 to 4 letters or digits.
std::string_view without_extension(std::string_view name);

// What one path says.
struct FileReading {
    Reading reading;
    bool looks_tv = false;
    std::optional<std::uint32_t> season;
    std::optional<std::uint32_t> episode;
    // The last episode of a file holding several («S01E01E02», «1x01-02»);
    // absent for a single episode.
    std::optional<std::uint32_t> episode_last;
    std::optional<std::uint64_t> tmdb_id;
    std::optional<WorkKind> tmdb_kind;
    std::optional<std::uint32_t> absolute;
    std::optional<std::string> episode_name;
    std::optional<Reading> show;
    // A sample, trailer or other extra kept beside the work: scanned and
    // listed, never an answer to a request for the work itself.
    bool extra = false;

    bool operator==(const FileReading&) const = default;
};

// Reads one file or folder name (text after the last "/" is used).
Reading read_file(std::string_view name);

// The season a folder name stands for («Season 2», «S02», «сезон 3», «2 сезон»);
// nothing for any other name («S01E05» included).
std::optional<std::uint32_t> season_of_dir(std::string_view dir);
// A season folder, bare («Сезон 1», «2 сезон», «Season 3») or named after its
// series («Кухня. Сезон 2», «Интерны - 1 сезон», «Интерны 1 сезон»).
struct SeasonDir {
    std::uint32_t season = 0;
    std::optional<std::string> series;  // when the folder also names its series
};
std::optional<SeasonDir> season_dir_of(std::string_view dir);
// The text of a file name before its episode marker, when some name read
// from it holds a letter; nothing without a marker.
std::optional<std::string> title_before_marker(std::string_view file);
// How the series names of two texts relate: one name in both, one name
// extending the other by whole words, or neither.
enum class Relation { same, related, other };
Relation relation_of(std::string_view a, std::string_view b);
// Whether a path names a sample or an extra rather than the work: a "sample"
// word in the file name, a "-sample" or "-trailer" ending, or any folder named
// Sample(s), Extras, Featurettes, Trailers, Behind The Scenes, Deleted Scenes,
// Interviews or Shorts (any case).
bool is_extra_path(std::string_view path);
// Reads a path relative to its media root or absolute, components split on "/".
FileReading read_path(std::string_view path);

}  // namespace velta
