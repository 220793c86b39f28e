// Real-world library names and the requests a television sends for them:
// each case is one media root and one request, with the files that must
// answer it in the order find_work gives them (an empty list: none may).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "matching/names.hpp"

namespace velta::naming_cases {

using Rels = std::vector<std::string>;

inline WorkQuery movie(std::string title, std::uint16_t year) {
    WorkQuery q;
    q.titles = {std::move(title)};
    q.year = year;
    return q;
}

inline WorkQuery series(std::string title, std::uint32_t season, std::uint32_t episode) {
    WorkQuery q;
    q.tv = true;
    q.titles = {std::move(title)};
    q.season = season;
    q.episode = episode;
    return q;
}

inline WorkQuery absolute_episode(std::string title, std::uint32_t number) {
    WorkQuery q;
    q.tv = true;
    q.titles = {std::move(title)};
    q.absolute = number;
    return q;
}

inline WorkQuery by_id(std::string title, std::uint64_t id) {
    WorkQuery q;
    q.titles = {std::move(title)};
    q.tmdb_id = id;
    return q;
}

struct NamingCase {
    Rels files;  // relative to the root
    WorkQuery query;
    Rels found;  // in the order find_work gives them
};

// clang-format off
inline const std::vector<NamingCase> kNamingCases = {
    // Films whose titles are or hold numbers.
    {.files = {"Films/Blade Runner 2049 (2017)/Blade.Runner.2049.2017.2160p.UHD.BluRay.x265.mkv"},
     .query = movie("Blade Runner 2049", 2017),
     .found = {"Films/Blade Runner 2049 (2017)/Blade.Runner.2049.2017.2160p.UHD.BluRay.x265.mkv"}},
    {.files = {"Films/1917 (2019)/1917.2019.1080p.WEB-DL.mkv"},
     .query = movie("1917", 2019),
     .found = {"Films/1917 (2019)/1917.2019.1080p.WEB-DL.mkv"}},
    {.files = {"Films/300.2006.1080p.BluRay.mkv"}, .query = movie("300", 2006), .found = {"Films/300.2006.1080p.BluRay.mkv"}},
    {.files = {"Films/2001 - A Space Odyssey (1968).mkv"},
     .query = movie("2001: A Space Odyssey", 1968),
     .found = {"Films/2001 - A Space Odyssey (1968).mkv"}},
    {.files = {"Films/Wonder Woman 1984 (2020).mkv"},
     .query = movie("Wonder Woman 1984", 2020),
     .found = {"Films/Wonder Woman 1984 (2020).mkv"}},
    // Digits of other scripts read as the digits they are.
    {.files = {"Films/Film {tmdb-\uFF16\uFF10\uFF13}.mkv"},
     .query = by_id("The Matrix", 603),
     .found = {"Films/Film {tmdb-\uFF16\uFF10\uFF13}.mkv"}},
    // Films: samples and extras beside the film are never the film.
    {.files = {"Films/The Matrix (1999)/The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv",
               "Films/The Matrix (1999)/The.Matrix.1999.sample.mkv",
               "Films/The Matrix (1999)/Sample/matrix-sample.mkv"},
     .query = movie("The Matrix", 1999),
     .found = {"Films/The Matrix (1999)/The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv"}},
    {.files = {"Films/Inception (2010)/Inception (2010).mkv",
               "Films/Inception (2010)/Extras/Behind the Scenes.mkv",
               "Films/Inception (2010)/Trailers/Trailer 1.mkv"},
     .query = movie("Inception", 2010),
     .found = {"Films/Inception (2010)/Inception (2010).mkv"}},
    // The Latin ë is the Latin e, whichever way either side writes it.
    {.files = {"Films/Zoë (2018).mkv"}, .query = movie("Zoe", 2018), .found = {"Films/Zoë (2018).mkv"}},
    {.files = {"Films/Zoë (2018).mkv"}, .query = movie("Zoë", 2018), .found = {"Films/Zoë (2018).mkv"}},
    // A dash before a resolution or a year leaves a film a film.
    {.files = {"Films/Inception (2010)/Inception (2010) - 1080p.mkv"},
     .query = movie("Inception", 2010),
     .found = {"Films/Inception (2010)/Inception (2010) - 1080p.mkv"}},
    {.files = {"Films/Брат - 1997.avi"}, .query = movie("Брат", 1997), .found = {"Films/Брат - 1997.avi"}},
    {.files = {"Films/Брат - 1997.avi"},
     .query = absolute_episode("Брат", 1997),
     .found = {}},
    // Series.
    // Russian and Ukrainian season folders and episode words.
    {.files = {"TV/Кухня/1 сезон/Кухня 1 серия.mkv"},
     .query = series("Кухня", 1, 1),
     .found = {"TV/Кухня/1 сезон/Кухня 1 серия.mkv"}},
    {.files = {"TV/Кухня/Кухня. Сезон 2/Кухня. Серия 3.mkv"},
     .query = series("Кухня", 2, 3),
     .found = {"TV/Кухня/Кухня. Сезон 2/Кухня. Серия 3.mkv"}},
    {.files = {"TV/Интерны/Интерны 1 сезон/Интерны 1 сезон 15 серия.mkv"},
     .query = series("Интерны", 1, 15),
     .found = {"TV/Интерны/Интерны 1 сезон/Интерны 1 сезон 15 серия.mkv"}},
    {.files = {"TV/Слуга народу/Сезон 2/Слуга народу 2 сезон 5 серія.mkv"},
     .query = series("Слуга народу", 2, 5),
     .found = {"TV/Слуга народу/Сезон 2/Слуга народу 2 сезон 5 серія.mkv"}},
    {.files = {"TV/Слуга народу/Сезон 3/Серія 1.mkv"},
     .query = series("Слуга народу", 3, 1),
     .found = {"TV/Слуга народу/Сезон 3/Серія 1.mkv"}},
    {.files = {"TV/Мастер и Маргарита/Мастер и Маргарита 03 серия.avi"},
     .query = series("Мастер и Маргарита", 1, 3),
     .found = {"TV/Мастер и Маргарита/Мастер и Маргарита 03 серия.avi"}},
    {.files = {"TV/24/Season 1/24 - 1x01 - 12.00 A.M.-1.00 A.M..mkv"},
     .query = series("24", 1, 1),
     .found = {"TV/24/Season 1/24 - 1x01 - 12.00 A.M.-1.00 A.M..mkv"}},
    {.files = {"TV/9-1-1/Season 1/9-1-1.S01E01.mkv"},
     .query = series("9-1-1", 1, 1),
     .found = {"TV/9-1-1/Season 1/9-1-1.S01E01.mkv"}},
    {.files = {"TV/Babylon 5/Season 1/Babylon 5 - 1x01 - Midnight on the Firing Line.mkv"},
     .query = series("Babylon 5", 1, 1),
     .found = {"TV/Babylon 5/Season 1/Babylon 5 - 1x01 - Midnight on the Firing Line.mkv"}},
    {.files = {"TV/Show/Show S\uFF10\uFF11E\uFF10\uFF12.mkv"},
     .query = series("Show", 1, 2),
     .found = {"TV/Show/Show S\uFF10\uFF11E\uFF10\uFF12.mkv"}},
    {.files = {"TV/Lost/Season 1/Lost.S01E01E02.Pilot.mkv"},
     .query = series("Lost", 1, 1),
     .found = {"TV/Lost/Season 1/Lost.S01E01E02.Pilot.mkv"}},
    // Files of several episodes answer for each of them.
    {.files = {"TV/Lost/Season 1/Lost.S01E01E02.Pilot.mkv"},
     .query = series("Lost", 1, 2),
     .found = {"TV/Lost/Season 1/Lost.S01E01E02.Pilot.mkv"}},
    {.files = {"TV/Friends/Friends.S01E01-E02.mkv"},
     .query = series("Friends", 1, 2),
     .found = {"TV/Friends/Friends.S01E01-E02.mkv"}},
    // Anime: an absolute number finds that episode only; "S3 - 12" is a season
    // and an episode.
    {.files = {"Anime/[SubsPlease] Jujutsu Kaisen - 23 (1080p) [1A2B3C4D].mkv",
               "Anime/[SubsPlease] Jujutsu Kaisen - 24 (1080p) [5E6F7A8B].mkv",
               "Anime/[SubsPlease] Jujutsu Kaisen - 25 (1080p) [9C0D1E2F].mkv"},
     .query = absolute_episode("Jujutsu Kaisen", 24),
     .found = {"Anime/[SubsPlease] Jujutsu Kaisen - 24 (1080p) [5E6F7A8B].mkv"}},
    {.files = {"Anime/Shingeki no Kyojin/[HorribleSubs] Shingeki no Kyojin S3 - 12 [720p].mkv"},
     .query = series("Shingeki no Kyojin", 3, 12),
     .found = {"Anime/Shingeki no Kyojin/[HorribleSubs] Shingeki no Kyojin S3 - 12 [720p].mkv"}},
    {.files = {"TV/Breaking Bad/Season 1/Breaking.Bad.S01E01.Pilot.720p.BluRay.x264.mkv",
               "TV/Breaking Bad/Season 1/Breaking.Bad.S01E01.sample.mkv"},
     .query = series("Breaking Bad", 1, 1),
     .found = {"TV/Breaking Bad/Season 1/Breaking.Bad.S01E01.Pilot.720p.BluRay.x264.mkv"}},
};
// clang-format on

inline std::string describe(const NamingCase& c) {
    std::string out = c.query.tv ? "tv \"" : "movie \"";
    out += c.query.titles.front() + "\"";
    if (c.query.tmdb_id)
        out += " id " + std::to_string(*c.query.tmdb_id);
    if (c.query.season)
        out += " S" + std::to_string(*c.query.season) + " E" + std::to_string(*c.query.episode);
    if (c.query.absolute)
        out += " absolute " + std::to_string(*c.query.absolute);
    if (c.query.year)
        out += " " + std::to_string(*c.query.year);
    return out + " over " + c.files.front();
}

}  // namespace velta::naming_cases
