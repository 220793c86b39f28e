// Real-world library names and the requests a television sends for them: each
// row is one media root of empty files, scanned for real, then searched with
// find_work over the index the scan wrote.
#include "matching/names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_index.hpp"
#include "io_threads.hpp"
#include "store.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"

namespace velta {
namespace {

namespace fs = std::filesystem;

using Rels = std::vector<std::string>;

WorkQuery movie(std::string title, std::uint16_t year) {
    WorkQuery q;
    q.titles = {std::move(title)};
    q.year = year;
    return q;
}

WorkQuery series(std::string title, std::uint32_t season, std::uint32_t episode) {
    WorkQuery q;
    q.tv = true;
    q.titles = {std::move(title)};
    q.season = season;
    q.episode = episode;
    return q;
}

WorkQuery absolute_episode(std::string title, std::uint32_t number) {
    WorkQuery q;
    q.tv = true;
    q.titles = {std::move(title)};
    q.absolute = number;
    return q;
}

struct NamingCase {
    Rels files;  // relative to the root
    WorkQuery query;
    Rels found;  // in the order find_work gives them
};

// clang-format off
const NamingCase kNamingCases[] = {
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

std::string describe(const NamingCase& c) {
    std::string out = c.query.tv ? "tv \"" : "movie \"";
    out += c.query.titles.front() + "\"";
    if (c.query.season)
        out += " S" + std::to_string(*c.query.season) + " E" + std::to_string(*c.query.episode);
    if (c.query.absolute)
        out += " absolute " + std::to_string(*c.query.absolute);
    if (c.query.year)
        out += " " + std::to_string(*c.query.year);
    return out + " over " + c.files.front();
}

TEST(NamingCases, ScannedRootsAnswerEachRequest) {
    test_io::Threads threads;
    int n = 0;
    for (const NamingCase& c : kNamingCases) {
        SCOPED_TRACE(describe(c));
        test_fs::TempDir dir;
        const fs::path media = dir.path() / ("media-" + std::to_string(n++));
        fs::create_directories(dir.path() / "data");
        for (const auto& rel : c.files) {
            fs::create_directories((media / rel).parent_path());
            std::ofstream(media / rel).flush();
        }
        auto store = Store::open(dir.path() / "data").value();
        auto lib = open_test_library(store, {media}).value();
        auto scanned = threads.spawn(lib.rescanner->rescan()).get();
        ASSERT_TRUE(scanned) << scanned.error().message;

        // Every file is scanned and listed, extras included.
        const auto files = lib.index->files();
        ASSERT_EQ(files->size(), c.files.size());

        const std::vector<MediaFile>& all = *files;
        const ReadingAt reading_at = [&all](std::size_t i) -> const FileReading& {
            return all[i].reading;
        };
        Rels found;
        for (std::size_t i : find_work(all.size(), reading_at, c.query))
            found.push_back(all[i].rel);
        EXPECT_EQ(found, c.found);
    }
}

}  // namespace
}  // namespace velta
