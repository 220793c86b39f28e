/*
 * Checks how file names and paths are turned into normalised names, years and numbers, mostly with
 * tables of inputs and exact expected results. The first tests pin down the text helpers, then
 * read_file covers a single name, and read_path covers a whole path, where folders add seasons,
 * years, ids and further names. Names and years are compared as vectors, so their order counts as
 * well as their content. The later tests look past single readings: the values must survive a scan
 * and a reopened index, and readings a thread keeps between calls must not change a result.
 */
#include "matching/path_reading.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_index.hpp"
#include "io_threads.hpp"
#include "matching/normalize.hpp"
#include "store.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"
#include "test_work_pool.hpp"

namespace velta::path_reading_test {
namespace {

using Names = std::vector<std::string>;
using Years = std::vector<std::uint16_t>;

TEST(NormalizeName, FoldsCaseMarksAndPunctuation) {
    // The folding goes further than case: "ё" becomes "е", "й" becomes "и" and "ї" becomes "і",
    // while "і" itself stays. Expected names in the later tables are written in this folded form,
    // so "Серийный убийца 5" is expected there as "серииныи убиица 5". Text of punctuation alone
    // ends up empty, and a byte that is not valid UTF-8 acts as a separator. That last input is
    // split into two literals because \x takes as many hex digits as follow, and the "b" of "byte"
    // is one.
    const std::pair<const char*, const char*> cases[] = {
        {"  Hello,   World!! ", "hello world"},
        {"Amélie", "amelie"},
        {"Ёлки", "елки"},
        {"Noël", "noel"},  // the Latin ë is the Latin e
        {"ZOË", "zoe"},
        {"Йогурт", "иогурт"},
        {"Їжак", "іжак"},
        {"Тіні забутих предків", "тіні забутих предків"},
        {"Philosopher's Stone", "philosopher s stone"},
        {"WALL·E", "wall e"},
        {"...", ""},
        {"bad\xff"
         "byte",
         "bad byte"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(normalize_name(in), want) << in;
}

TEST(NormalizeTitle, ArticlesPartsAndRomanNumerals) {
    // A trailing article after a comma moves to the front, with or without a space after the
    // comma. Roman numerals become digits when they follow another word, up to X here: "Rocky X"
    // gives "rocky 10", but "Rocky XI" stays as it is. A part or chapter word is dropped only in
    // front of a number, so "Chapter 12 Part iv" becomes "12 4", while "Part One" and "The Last
    // Chapter" keep their words. "Vol" is not such a word: "Vol. I" gives "vol 1".
    const std::pair<const char*, const char*> cases[] = {
        {"Matrix, The", "the matrix"},
        {"  Matrix,The  ", "the matrix"},
        {"Prestige, A", "a prestige"},
        {"Rocky II", "rocky 2"},
        {"Rocky X", "rocky 10"},
        {"Rocky XI", "rocky xi"},
        {"II", "ii"},  // a lone numeral stays a word
        {"Часть 3", "3"},
        {"Harry Potter Part II", "harry potter 2"},
        {"Глава 1 Начало", "1 начало"},
        {"Kill Bill Vol. I", "kill bill vol 1"},
        {"Part One", "part one"},
        {"The Last Chapter", "the last chapter"},
        {"Chapter 12 Part iv", "12 4"},
        {"", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(normalize_title(in), want) << in;
}

TEST(Bare, DropsFilmWordsStandingAlone) {
    // Film words are removed as whole words, so "кинотеатр" survives although it begins with
    // "кино". Repeated words all go, which can leave nothing, and runs of spaces shrink to one.
    // Because matching is case-sensitive, text has to be normalised first; the last row shows raw
    // text passing through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"naruto the movie", "naruto"}, {"gekijouban naruto", "naruto"},
        {"фильм фильм кино", ""},       {"кинотеатр  победа", "кинотеатр победа"},
        {"тіні кіно", "тіні"},          {"劇場版 x", "x"},
        {"The Movie", "The Movie"},  // works on normalised (lower-case) text
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(bare(in), want) << in;
}

TEST(YearsIn, OnlyFreeStandingYears) {
    using Pairs = std::vector<std::pair<std::size_t, std::uint16_t>>;
    // The first number of each pair is the offset of the year in the text. Here "1920x1080 " takes
    // 10 places and "Film " 5 more, giving 15. 1920 is skipped because an "x" follows it, and 1080
    // is too early to be a year.
    EXPECT_EQ(years_in("1920x1080 Film 1999"), (Pairs{{15, 1999}}));
    EXPECT_EQ(years_in("Film 2049"), (Pairs{{5, 2049}}));
    // The accepted range stops short of 1899 and 2050, five digits in a row hold no year, and a
    // letter right after the digits rules them out.
    EXPECT_EQ(years_in("2050 1899 19999 1999x"), Pairs{});
    // A letter in front is allowed, unlike one behind. The "x" is at 0, so 1999 starts at 1, and
    // the bracket at 5 puts 2000 at 6.
    EXPECT_EQ(years_in("x1999(2000)"), (Pairs{{1, 1999}, {6, 2000}}));
    // Offsets count bytes, not characters: five Cyrillic letters take two bytes each in UTF-8 and
    // the dot one more, which makes 11.
    EXPECT_EQ(years_in("Фильм.2001"), (Pairs{{11, 2001}}));
}

TEST(LatinToCyrillic, DigraphsAndY) {
    // Longer letter groups win over shorter ones: "shch" and "sch" both give "щ", and "ye" in
    // "aye" gives a single "е". A "y" outside such a group depends on what precedes it, "й" after
    // a vowel as in "boy" and "ы" after a consonant as in "kyle". The "ё" and "й" are still
    // unfolded here, whereas the names read_path returns have them folded: "cowboy" shows up there
    // as "цовбои".
    const std::pair<const char*, const char*> cases[] = {
        {"Brat", "брат"},   {"shchuka", "щука"},
        {"borsch", "борщ"}, {"zhenya", "женя"},
        {"yoga", "ёга"},    {"boy", "бой"},
        {"kyle", "кыле"},   {"max", "макс"},
        {"tsoy", "цой"},    {"Khabarovsk", "хабаровск"},
        {"queen", "куеен"}, {"2 fast", "2 фаст"},
        {"jack", "яцк"},    {"yuri", "юри"},
        {"aye", "ае"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(latin_to_cyrillic(in), want) << in;
}

// One row for read_file. The years hold both ends of a range, and spans holds the range itself as
// a first and last year: "Friends (1994-2004)" expects years 1994 and 2004 and the span {1994,
// 2004}.
struct FileCase {
    const char* name;
    Names names;
    Years years;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> spans;
};

TEST(ReadFile, Table) {
    // One name can yield several candidates, and their order is part of the expectation. A leading
    // year or number may belong to the title, so "2001 A Space Odyssey (1968)" gives the name with
    // and without 2001. Text in brackets that is no year or release tag becomes a name of its own,
    // followed by the text outside and then both joined, as with "Director's Cut". A "|" separates
    // two titles without a joined form, while "aka" and a change of script also keep the joined
    // one.
    const FileCase cases[] = {
        {"Film 2049.mkv", {"film"}, {2049}, {}},
        {"Blade Runner 2049.mkv", {"blade runner"}, {2049}, {}},
        {"2001 A Space Odyssey (1968).mkv",
         {"2001 a space odyssey", "a space odyssey"},
         {2001, 1968},
         {}},
        {"The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv", {"the matrix"}, {1999}, {}},
        {"Matrix, The (1999).avi", {"the matrix"}, {1999}, {}},
        {"Star Wars: A New Hope (1977).mkv", {"star wars a new hope", "a new hope"}, {1977}, {}},
        {"Harry Potter 1. Philosopher's Stone (2001).mkv",
         {"harry potter 1 philosopher s stone", "philosopher s stone"},
         {2001},
         {}},
        {"Брат | Brother (1997).mkv", {"брат", "brother"}, {1997}, {}},
        {"Brother aka Brat", {"brother", "brat", "brother aka brat"}, {}, {}},
        // Only the text after the last "/" is read.
        {"Брат / Brother (1997).mkv", {"brother"}, {1997}, {}},
        {"Брат Brother 1997.mkv", {"брат", "brother", "брат brother"}, {1997}, {}},
        {"Тіні забутих предків (1965).mkv", {"тіні забутих предків"}, {1965}, {}},
        {"Friends (1994-2004)", {"friends"}, {1994, 2004}, {{1994, 2004}}},
        {"01 - Title.mkv", {"title", "01 title"}, {}, {}},
        {"Leon (Director's Cut) 1994.mkv",
         {"director s cut", "leon", "leon director s cut"},
         {1994},
         {}},
        {"Леон (Léon) [1080p].mkv", {"leon", "леон", "леон leon"}, {}, {}},
        // A spaced range is no bracket year, so it stays a note.
        {"Sherlock (2010 - 2017) S01.mkv",
         {"2010 2017", "sherlock s01", "sherlock s01 2010 2017"},
         {2010, 2017},
         {{2010, 2017}}},
        {"1080p.mkv", {}, {}, {}},
        {"", {}, {}, {}},
        // Id tags are never names or notes, in any form or case.
        {"Film [tmdbid-603].mkv", {"film"}, {}, {}},
        {"Film [TMDBID=603] (1999).mkv", {"film"}, {1999}, {}},
        {"Film {tmdb-2010}.mkv", {"film"}, {}, {}},
        {"Movies/Film {TMDB-603}", {"film"}, {}, {}},
    };
    for (const auto& c : cases) {
        // read_file sees one name and does not add Cyrillic spellings: "Film 2049.mkv" gives only
        // "film", where read_path would also list "филм". That is why transliterated must be false
        // for the whole table, Latin rows included.
        const Reading r = read_file(c.name);
        EXPECT_EQ(r.names, c.names) << c.name;
        EXPECT_EQ(r.years, c.years) << c.name;
        EXPECT_EQ(r.spans, c.spans) << c.name;
        EXPECT_FALSE(r.transliterated) << c.name;
        EXPECT_FALSE(r.collection) << c.name;
    }
}

// One row for read_path. Fields left out of a designated initialiser keep the defaults below, and
// these are checked too: a row that omits season demands that no season was found. Designated
// initialisers must follow declaration order, so a new field has to be placed where the existing
// rows can still compile.
struct PathCase {
    const char* path;
    // Names from the file come before names from its folder, and Latin names are followed by their
    // Cyrillic spellings. For "Some Film (2010)/film.mkv" the order is "film", "филм", "some
    // film", "соме филм". Cyrillic names get no Latin counterpart, and a name without letters,
    // such as "1917", is listed once.
    Names names;
    Years years = {};
    // Set by a season, an episode marker or a dash number that reads as an episode. A year in the
    // file name or its folder turns a bare dash number back into part of a film name, as in "Film
    // - 02 (2004).mkv", unless a season folder is present.
    bool looks_tv = false;
    // A season in the file name beats the folder's: "Сезон 1/Слуга народу. Сезон 3. Серія 2.mkv"
    // expects 3. An episode word with no season anywhere gives season 1.
    std::optional<std::uint32_t> season = {};
    std::optional<std::uint32_t> episode = {};
    // Set only for a real range, where the second number is greater than the first. "S01E03-04"
    // gives 4 and "S01E01E02E03" gives 3, but "S01E05-03" and "S01E02-720p" leave it empty.
    std::optional<std::uint32_t> episode_last = {};
    // The number of an episode known without a season, as in "Anime - 12 [1080p].mkv". Season and
    // episode stay empty then; with a season folder the same kind of dash number goes into episode
    // instead.
    std::optional<std::uint32_t> absolute = {};
    std::optional<std::uint64_t> tmdb_id = {};
    // Filled only when the path itself shows a series. "Show {tmdb-1399}/Season 1/e01.mkv" expects
    // tv, while "Film [tmdbid-603].mkv" has an id but no kind.
    std::optional<WorkKind> tmdb_kind = {};
    std::optional<std::string> episode_name = {};
    bool skip_episode_name = false;  // for rows whose episode title is beside the point
    // Expected names of the folder when the file is just numbered, as in "Some Film
    // (2010)/01.mkv". The folder's names are then kept apart in show and not mixed into the file's
    // own names, because the number alone does not say whether this is a film or an episode. Left
    // out, it requires that show is absent.
    std::optional<Names> show_names = {};
};

// clang-format off
const PathCase kPathCases[] = {
    // Season folders, English and Cyrillic, either word order.
    {.path = "Show/Season 2/Show - 05.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 2, .episode = 5, .skip_episode_name = true},
    {.path = "Игра престолов/Сезон 2/Игра престолов - 03.mkv", .names = {"игра престолов"}, .looks_tv = true, .season = 2, .episode = 3, .skip_episode_name = true},
    {.path = "Сериал/2 сезон/01.mkv", .names = {"сериал"}, .looks_tv = true, .season = 2, .episode = 1},
    {.path = "Сериал/Сезон 1/Серия 05.mkv", .names = {"сериал"}, .looks_tv = true, .season = 1, .episode = 5},
    {.path = "Show/S02/Episode 5.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 2, .episode = 5},
    {.path = "Doctor Who (2005)/Season 1/Doctor.Who.2005.S01E01.Rose.mkv", .names = {"doctor who", "доцтор вхо"}, .years = {2005}, .looks_tv = true, .season = 1, .episode = 1, .episode_name = "Rose"},
    {.path = "Season 1/Show - 03.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 3, .skip_episode_name = true},
    {.path = "Show/Season 1/Show.E05.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 5, .skip_episode_name = true},
    {.path = "Show Season 2 (2019)/S02E01.mkv", .names = {"show", "шов"}, .years = {2019}, .looks_tv = true, .season = 2, .episode = 1},
    // Russian and Ukrainian episode words, the number before or after them.
    {.path = "Сватики/Сезон 1/Серія 2.mkv", .names = {"сватики"}, .looks_tv = true, .season = 1, .episode = 2},
    {.path = "Кухня/1 сезон/Кухня 1 серия.mkv", .names = {"кухня"}, .looks_tv = true, .season = 1, .episode = 1},
    {.path = "Сватики/Сезон 2/7 серія.mkv", .names = {"сватики"}, .looks_tv = true, .season = 2, .episode = 7},
    {.path = "Кухня/Сезон 1/Кухня.Серия.04.mkv", .names = {"кухня"}, .looks_tv = true, .season = 1, .episode = 4},
    {.path = "Кухня/Кухня - Серия 4 - Новый повар.mkv", .names = {"кухня"}, .looks_tv = true, .season = 1, .episode = 4, .episode_name = "Новый повар"},
    {.path = "Кухня. Серия 3.mkv", .names = {"кухня"}, .looks_tv = true, .season = 1, .episode = 3},
    // Without a season anywhere, an episode word means the first season.
    {.path = "Мастер и Маргарита/Мастер и Маргарита 03 серия.avi", .names = {"мастер и маргарита"}, .looks_tv = true, .season = 1, .episode = 3},
    // A season written in the file name wins over its folder's, as SxxEyy does.
    {.path = "Интерны/Интерны 1 сезон 15 серия.mkv", .names = {"интерны"}, .looks_tv = true, .season = 1, .episode = 15},
    {.path = "Слуга народу/Сезон 2/Слуга народу 2 сезон 5 серія.mkv", .names = {"слуга народу"}, .looks_tv = true, .season = 2, .episode = 5},
    {.path = "Слуга народу/Сезон 1/Слуга народу. Сезон 3. Серія 2.mkv", .names = {"слуга народу"}, .looks_tv = true, .season = 3, .episode = 2},
    {.path = "Кухня/КУХНЯ.2.СЕЗОН.5.СЕРИЯ.mkv", .names = {"кухня"}, .looks_tv = true, .season = 2, .episode = 5},
    // Season folders that also name their series; the season part never
    // reaches the names.
    {.path = "Кухня/Кухня. Сезон 2/Кухня. Серия 3.mkv", .names = {"кухня"}, .looks_tv = true, .season = 2, .episode = 3},
    {.path = "Сериалы/Интерны - 1 сезон/05 серия.mkv", .names = {"интерны"}, .looks_tv = true, .season = 1, .episode = 5},
    {.path = "Интерны 1 сезон/Интерны 1 сезон 15 серия.mkv", .names = {"интерны"}, .looks_tv = true, .season = 1, .episode = 15},
    {.path = "Сериалы/Интерны 2 сезон (2010)/03.mkv", .names = {"интерны"}, .years = {2010}, .looks_tv = true, .season = 2, .episode = 3},
    {.path = "Кухня/Кухня. Сезон 2 [WEB-DL 1080p]/Кухня - 01.mkv", .names = {"кухня"}, .looks_tv = true, .season = 2, .episode = 1, .skip_episode_name = true},
    // "сезон" and "серия" without a number, or inside a longer word, say nothing.
    {.path = "Бархатный сезон (1978)/Бархатный сезон.mkv", .names = {"бархатныи сезон"}, .years = {1978}},
    {.path = "Серийный убийца 5 (2010).mkv", .names = {"серииныи убиица 5"}, .years = {2010}},
    // Markers in the file name.
    {.path = "Show/S01E03 Pilot.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 3, .episode_name = "Pilot"},
    {.path = "Friends/Season 03/Friends.3x05.The.One.mkv", .names = {"friends", "фриендс"}, .looks_tv = true, .season = 3, .episode = 5, .episode_name = "The One"},
    {.path = "Lost/Lost - 1x02 - Pilot Part 2.mkv", .names = {"lost", "лост"}, .looks_tv = true, .season = 1, .episode = 2, .episode_name = "Pilot Part 2"},
    {.path = "Breaking.Bad.S01E02.720p.WEB-DL.mkv", .names = {"breaking bad", "бреакинг бад"}, .looks_tv = true, .season = 1, .episode = 2},
    {.path = "Show.S01.E02.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 2},
    // Several episodes in one file: the last of the range is kept.
    {.path = "TV/Lost/Season 1/Lost.S01E01E02.Pilot.mkv", .names = {"lost", "лост"}, .looks_tv = true, .season = 1, .episode = 1, .episode_last = 2, .episode_name = "Pilot"},
    {.path = "TV/Friends/Friends.S01E01-E02.mkv", .names = {"friends", "фриендс"}, .looks_tv = true, .season = 1, .episode = 1, .episode_last = 2},
    {.path = "Friends.s01e01-e02.mkv", .names = {"friends", "фриендс"}, .looks_tv = true, .season = 1, .episode = 1, .episode_last = 2},
    {.path = "Show/Season 1/Show.S01E03-04.720p.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 3, .episode_last = 4},
    {.path = "Show/Show S01E01-02 Title.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 1, .episode_last = 2, .episode_name = "Title"},
    {.path = "Show/S01E01E02E03.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 1, .episode_last = 3},
    {.path = "Show/Season 2/Show - 2x05-06 - Title.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 2, .episode = 5, .episode_last = 6, .episode_name = "Title"},
    {.path = "Show/1x01-02.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 1, .episode_last = 2},
    // No range: a quality, a year or a number not past the first episode.
    {.path = "Show/Show.S01E02-720p.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 2},
    {.path = "Show/Show.S01E05-03.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 5},
    {.path = "Show/Show.S01E01-2019.mkv", .names = {"show", "шов"}, .years = {}, .looks_tv = true, .season = 1, .episode = 1, .skip_episode_name = true},
    {.path = "Show/Show - 1x01 - 12.00-1.00.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 1, .skip_episode_name = true},
    // A season and an episode split by a spaced dash, as fansubs write them.
    {.path = "Anime/Shingeki no Kyojin/[HorribleSubs] Shingeki no Kyojin S3 - 12 [720p].mkv", .names = {"shingeki no kyojin", "шингеки но кеиин"}, .looks_tv = true, .season = 3, .episode = 12},
    {.path = "Show/Show S01 - 05v2.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 5, .skip_episode_name = true},
    {.path = "Show/Show S1 - 5.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 5},
    // A file that names another work than its folder.
    {.path = "Collection/Firefly S01E01.mkv", .names = {"firefly", "фирефлы"}, .looks_tv = true, .season = 1, .episode = 1},
    // Anime-style numbering without a season.
    {.path = "Anime/Anime - 12 [1080p].mkv", .names = {"anime", "аниме"}, .looks_tv = true, .absolute = 12},
    // A leading release group, a checksum and release notes in brackets are
    // never names, nor an episode title.
    {.path = "[SubsPlease] Frieren - 05 (1080p).mkv", .names = {"frieren", "фриерен"}, .looks_tv = true, .absolute = 5},
    {.path = "Anime/[SubsPlease] Jujutsu Kaisen - 24 (1080p) [5E6F7A8B].mkv", .names = {"jujutsu kaisen", "ююцу каисен"}, .looks_tv = true, .absolute = 24},
    {.path = "Anime/[Erai-raws] Frieren - 05 [1080p][2012ABCD].mkv", .names = {"frieren", "фриерен"}, .looks_tv = true, .absolute = 5},
    {.path = "Anime/Show - 03 (1280x720 Blu-ray FLAC).mkv", .names = {"show", "шов"}, .looks_tv = true, .absolute = 3},
    {.path = "Anime/Cowboy Bebop [BD 1080p]/[BD] Cowboy Bebop - 01 [Dual Audio 10bit].mkv", .names = {"cowboy bebop", "цовбои бебоп"}, .looks_tv = true, .absolute = 1},
    {.path = "Film.WEB.DL.1080p.mkv", .names = {"film", "филм"}},
    {.path = "Film (2010) [WEBDL].mkv", .names = {"film", "филм"}, .years = {2010}},
    {.path = "Film [2012ABCD].mkv", .names = {"film", "филм"}},
    // Titles that are or hold numbers keep them.
    {.path = "Films/Blade Runner 2049 (2017)/Blade.Runner.2049.2017.2160p.UHD.BluRay.x265.mkv", .names = {"blade runner", "blade runner 2049", "бладе руннер", "бладе руннер 2049"}, .years = {2049, 2017}},
    {.path = "Films/Wonder Woman 1984 (2020).mkv", .names = {"wonder woman", "wonder woman 1984", "вондер воман", "вондер воман 1984"}, .years = {1984, 2020}},
    {.path = "Films/2001 - A Space Odyssey (1968).mkv", .names = {"a space odyssey", "2001 a space odyssey", "а спаце одыссеи", "2001 а спаце одыссеи"}, .years = {2001, 1968}},
    {.path = "Films/1917 (2019)/1917.2019.1080p.WEB-DL.mkv", .names = {"1917"}, .years = {1917, 2019}},
    {.path = "Films/300.2006.1080p.BluRay.mkv", .names = {"300"}, .years = {2006}},
    {.path = "Films/2012 (2009).mkv", .names = {"2012"}, .years = {2012, 2009}},
    {.path = "TV/24/Season 1/24 - 1x01 - Day 1.mkv", .names = {"24"}, .looks_tv = true, .season = 1, .episode = 1, .episode_name = "Day 1"},
    {.path = "TV/9-1-1/Season 1/9-1-1.S01E01.mkv", .names = {"9 1 1", "9 1"}, .looks_tv = true, .season = 1, .episode = 1},
    {.path = "TV/9-1-1/Season 2/9-1-1.S02E01.mkv", .names = {"9 1 1"}, .looks_tv = true, .season = 2, .episode = 1},
    {.path = "TV/Babylon 5/Season 1/Babylon 5 - 1x01 - Midnight on the Firing Line.mkv", .names = {"babylon 5", "бабылон 5"}, .looks_tv = true, .season = 1, .episode = 1, .episode_name = "Midnight on the Firing Line"},
    {.path = "TV/Station 19/Season 2/Station.19.S02E03.mkv", .names = {"station 19", "статион 19"}, .looks_tv = true, .season = 2, .episode = 3},
    {.path = "TV/The 100/Season 1/The.100.S01E01.mkv", .names = {"the 100", "тхе 100"}, .looks_tv = true, .season = 1, .episode = 1},
    {.path = "TV/Show Season 2/Show.S02E01.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 2, .episode = 1},
    // " - NN" glued to more digits is no marker.
    {.path = "Film - 12345.mkv", .names = {"film 12345", "филм 12345"}},
    // A dash before a resolution or a year, or a year in the name or its
    // folder, says film.
    {.path = "Inception (2010)/Inception (2010) - 1080p.mkv", .names = {"inception", "инцептион"}, .years = {2010}},
    {.path = "Film - 720p.mkv", .names = {"film", "филм"}},
    {.path = "Film - 1280x720.mkv", .names = {"film", "филм"}},
    {.path = "Films/Брат - 1997.avi", .names = {"брат"}, .years = {1997}},
    {.path = "Films/Rocky - 1976.mkv", .names = {"rocky", "роцкы"}, .years = {1976}},
    {.path = "Film (2004)/Film - 02.mkv", .names = {"film 02", "филм 02", "film", "филм"}, .years = {2004}},
    {.path = "Film - 02 (2004).mkv", .names = {"film 02", "филм 02"}, .years = {2004}},
    // A season folder keeps the dash number an episode.
    {.path = "Show (2010)/Season 1/Show (2010) - 05.mkv", .names = {"show", "шов"}, .years = {2010}, .looks_tv = true, .season = 1, .episode = 5, .skip_episode_name = true},
    // Films.
    {.path = "Some Film (1999)/Some Film (1999).mkv", .names = {"some film", "соме филм"}, .years = {1999}},
    {.path = "Some Film (2010)/film.mkv", .names = {"film", "филм", "some film", "соме филм"}, .years = {2010}},
    {.path = "Brat (1997).mkv", .names = {"brat", "брат"}, .years = {1997}},
    {.path = "Rocky II (1979).mkv", .names = {"rocky 2", "роцкы 2"}, .years = {1979}},
    {.path = "Кіно/Тіні забутих предків (1965).mkv", .names = {"тіні забутих предків"}, .years = {1965}},
    {.path = "/media/films/Брат 2 (2000).mkv", .names = {"брат 2"}, .years = {2000}},
    // Numbered files without markers.
    {.path = "Some Film (2010)/01.mkv", .names = {}, .show_names = Names{"some film"}},
    {.path = "Series/01 - Title.mkv", .names = {"title", "01 title", "титле", "01 титле"}, .episode_name = "Title", .show_names = Names{"series"}},
    // Explicit ids.
    {.path = "Film [tmdbid-603].mkv", .names = {"film", "филм"}, .tmdb_id = 603},
    {.path = "Film [TMDBID=603].mkv", .names = {"film", "филм"}, .tmdb_id = 603},
    {.path = "Show {tmdb-1399}/Season 1/e01.mkv", .names = {"show", "шов"}, .looks_tv = true, .season = 1, .episode = 1, .tmdb_id = 1399, .tmdb_kind = WorkKind::tv},
    {.path = "Breaking Bad [tmdbid=1396]/Breaking.Bad.S01E01.mkv", .names = {"breaking bad", "бреакинг бад"}, .looks_tv = true, .season = 1, .episode = 1, .tmdb_id = 1396, .tmdb_kind = WorkKind::tv},
    {.path = "Heat (1995) [tmdbid-949]/Heat.1995.mkv", .names = {"heat", "хеат"}, .years = {1995}, .tmdb_id = 949},
    // Nothing at all.
    {.path = "", .names = {}},
};
// clang-format on

TEST(ReadPath, Table) {
    for (const auto& c : kPathCases) {
        const FileReading r = read_path(c.path);
        EXPECT_EQ(r.reading.names, c.names) << c.path;
        EXPECT_EQ(r.reading.years, c.years) << c.path;
        EXPECT_EQ(r.looks_tv, c.looks_tv) << c.path;
        EXPECT_EQ(r.season, c.season) << c.path;
        EXPECT_EQ(r.episode, c.episode) << c.path;
        EXPECT_EQ(r.episode_last, c.episode_last) << c.path;
        EXPECT_EQ(r.absolute, c.absolute) << c.path;
        EXPECT_EQ(r.tmdb_id, c.tmdb_id) << c.path;
        EXPECT_EQ(r.tmdb_kind, c.tmdb_kind) << c.path;
        // A skipped row accepts any episode title, present or not; the other rows compare it, so
        // an omitted episode_name means that none may be found.
        if (!c.skip_episode_name) {
            EXPECT_EQ(r.episode_name, c.episode_name) << c.path;
        }
        // Both sides must agree on whether there is a show before the names are compared, since
        // the check below dereferences c.show_names. Being an ASSERT, a mismatch ends the whole
        // table here, unlike the EXPECT checks above it.
        ASSERT_EQ(r.show.has_value(), c.show_names.has_value()) << c.path;
        if (r.show) {
            EXPECT_EQ(r.show->names, *c.show_names) << c.path;
        }
    }
}

// Samples, trailers and the extras folders beside a work are marked; the
// words must stand alone or end the name, and a folder must be named exactly.
TEST(ReadPath, SamplesAndExtrasAreMarked) {
    // The rows pair near misses. "Film - Trailer.mp4" is an extra, since the word is set off by a
    // dash at the end, but "The Trailer.mkv" is a title. "Extras" counts as a folder name and not
    // in a file name, so "Film.Extras.mkv" is a work. Folder names ignore case and treat dots like
    // spaces, which is why "behind.the.scenes" matches, but "Extras Film" does not because the
    // whole folder name has to match.
    const std::pair<const char*, bool> cases[] = {
        {"Films/The Matrix (1999)/The.Matrix.1999.sample.mkv", true},
        {"Films/The Matrix (1999)/Sample/matrix-sample.mkv", true},
        {"Films/The Matrix (1999)/SAMPLE/matrix.mkv", true},
        {"Films/Film (2001)/Film-Sample.mkv", true},
        {"Films/Film (2001)/Film_sample_720p.mkv", true},
        {"Films/Film (2001)/film-trailer.mp4", true},
        {"Films/Film (2001)/Film - Trailer.mp4", true},
        {"Films/Inception (2010)/Extras/Behind the Scenes.mkv", true},
        {"Films/Inception (2010)/Trailers/Trailer 1.mkv", true},
        {"Films/Film (2001)/samples/a.mkv", true},
        {"Films/Film (2001)/Featurettes/a.mkv", true},
        {"Films/Film (2001)/behind.the.scenes/a.mkv", true},
        {"Films/Film (2001)/Deleted Scenes/a.mkv", true},
        {"Films/Film (2001)/INTERVIEWS/a.mkv", true},
        {"Films/Film (2001)/Shorts/a.mkv", true},
        {"TV/Show/Season 1/Extras/Show.S01E00.Making.Of.mkv", true},
        {"Breaking.Bad.S01E01.sample.mkv", true},
        // The work itself, and names that only contain the words.
        {"Films/The Matrix (1999)/The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv", false},
        {"Films/Inception (2010)/Inception (2010).mkv", false},
        {"Films/Samples of Life (2004).mkv", false},
        {"Films/Sampler (2010).mkv", false},
        {"Films/Trailer Park (2001).mkv", false},
        {"Films/The Trailer.mkv", false},
        {"Films/Extras Film/Extras Film.mkv", false},
        {"TV/Trailer Park Boys/Season 1/Trailer.Park.Boys.S01E01.mkv", false},
        {"Films/Film (2001)/Film.Extras.mkv", false},
        {"Пример/Образец.mkv", false},
        {"", false},
    };
    // The mark in the full reading and the separate path check must give the same answer, so a
    // change to the rules has to reach both.
    for (const auto& [path, extra] : cases) {
        EXPECT_EQ(read_path(path).extra, extra) << path;
        EXPECT_EQ(is_extra_path(path), extra) << path;
    }
    // The rest of the reading is what the path says without the mark.
    const FileReading sample = read_path("Films/The Matrix (1999)/The.Matrix.1999.sample.mkv");
    // "sample" must not hide the year or be taken for a sign of a series.
    EXPECT_EQ(sample.reading.years, (Years{1999}));
    EXPECT_FALSE(sample.looks_tv);
}

// A checksum that begins like a year does not make a dash number a film's.
TEST(ReadPath, ChecksumDoesNotMakeADashNumberAFilm) {
    for (const char* path :
         {"[Group] Show - 05 (1080p) [2012ABCD].mkv", "Anime/[Group] Show - 05 [1999FFFF].mkv"}) {
        // A real year would have made the number part of a film name, as "Film - 02 (2004).mkv"
        // does in the table above. Here 2012 and 1999 are the first four of eight hex digits in
        // brackets, so 05 remains an absolute episode number and no season is invented.
        const FileReading r = read_path(path);
        EXPECT_TRUE(r.looks_tv) << path;
        EXPECT_EQ(r.absolute, 5u) << path;
        EXPECT_EQ(r.season, std::nullopt) << path;
    }
}

TEST(ReadPath, NumberedFileKeepsFolderReadingAsShow) {
    const FileReading r = read_path("Some Film (2010)/01.mkv");
    ASSERT_TRUE(r.show);
    // The folder's year travels with the folder's names into show. The file's own reading stays
    // without a year, so 2010 is not claimed for a file that says nothing but 01.
    EXPECT_EQ(r.show->years, (Years{2010}));
    EXPECT_TRUE(r.reading.years.empty());
}

// \d matches every Unicode decimal digit (Nd): file names read each one by
// its digit value, fullwidth, Arabic-Indic and mathematical digits alike.
TEST(ReadPath, NonAsciiDigitsReadByTheirValue) {
    struct Case {
        const char* path;
        std::optional<std::uint32_t> season;
        std::optional<std::uint32_t> episode;
        std::optional<std::uint64_t> tmdb_id;
        Years years;
    };
    const Case cases[] = {
        {"Show/Show S\uFF10\uFF11E\uFF10\uFF12.mkv", 1, 2, std::nullopt, {}},
        {"Show/Season \uFF12/e\uFF10\uFF13.mkv", 2, 3, std::nullopt, {}},
        {"Show/Show.S\u0660\u0661E\u0661\u0662.mkv", 1, 12, std::nullopt, {}},
        // Double-struck digits follow four other runs of ten in one block.
        {"Show/Show.S\U0001D7D8\U0001D7D9E\U0001D7DA\U0001D7DB.mkv", 1, 23, std::nullopt, {}},
        {"Film {tmdb-\uFF16\uFF10\uFF13}.mkv", std::nullopt, std::nullopt, 603, {}},
        {"Film [tmdbid-\u0966\u096C\u0966\u0969].mkv", std::nullopt, std::nullopt, 603, {}},
        {"Film (19\uFF19\uFF19).mkv", std::nullopt, std::nullopt, std::nullopt, {1999}},
        {"Film (\uFF11\uFF19\uFF19\uFF19).mkv", std::nullopt, std::nullopt, std::nullopt, {1999}},
        {"Film (\u0662\u0660\u0661\u0660).mkv", std::nullopt, std::nullopt, std::nullopt, {2010}},
        // A digit of any script next to a year makes it no year.
        {"Film \uFF111999.mkv", std::nullopt, std::nullopt, std::nullopt, {}},
        {"Film 1999\u0661.mkv", std::nullopt, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const FileReading r = read_path(c.path);
        EXPECT_EQ(r.season, c.season) << c.path;
        EXPECT_EQ(r.episode, c.episode) << c.path;
        EXPECT_EQ(r.tmdb_id, c.tmdb_id) << c.path;
        EXPECT_EQ(r.reading.years, c.years) << c.path;
    }
    // Digits of different scripts may mix inside one year: "19" with fullwidth 9 and 4 is 1994,
    // and the range still forms a span.
    EXPECT_EQ(read_file("Saga 19\uFF19\uFF14-19\uFF19\uFF18").spans,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1994, 1998}}));
}

TEST(ReadPath, InvalidUtf8NeverBreaksTheReading) {
    // \xff can never occur in UTF-8, and \xc3 opens a two-byte character that the following space
    // does not complete. Neither may hide the season folder or the marker, and the broken bytes
    // must not show up in the names.
    const FileReading r = read_path("Show\xff/Season 1/Bad\xc3 S01E02.mkv");
    EXPECT_TRUE(r.looks_tv);
    EXPECT_EQ(r.season, 1u);
    EXPECT_EQ(r.episode, 2u);
    // The file's "Bad" is absent from the names; the folder above the season supplies them.
    EXPECT_EQ(r.reading.names, (Names{"show", "шов"}));
}

// The numbers reach the files table as values: a scan stores them, and a
// library opened afresh reads them back from the table.
TEST(ReadPath, ScannedTreeKeepsNonAsciiDigitValues) {
    namespace fs = std::filesystem;
    test_fs::TempDir dir;
    const fs::path media = dir.path() / "media";
    fs::create_directories(media / "Show");
    fs::create_directories(dir.path() / "data");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the scan starts.
    std::ofstream(media / "Show" / "Show S\uFF10\uFF11E\uFF10\uFF12.mkv") << "x";
    std::ofstream(media / "Film {tmdb-\uFF16\uFF10\uFF13}.mkv") << "x";
    auto store = Store::open(dir.path() / "data").value();
    test_io::Threads threads;
    {
        // The library lives only inside this block. It is gone before the index is opened below,
        // so the values checked there cannot come from its memory. Waiting on get() makes sure the
        // scan has finished, and its result is checked, before the block ends.
        auto lib = open_test_library(store, {media}).value();
        ASSERT_TRUE(threads.spawn(lib.rescanner->rescan()).get());
    }
    // Opened on the same store without another scan, so both files must come from what the first
    // scan wrote.
    auto index = FileIndex::open(store, test_work_pool()).value();
    const auto files = index->files();
    ASSERT_EQ(files->size(), 2u);
    for (const MediaFile& f : *files) {
        SCOPED_TRACE(f.rel);
        // rel is relative to the media root and includes the folder, which tells the episode in
        // "Show/" from the film lying directly in the root. The order of the two files is not
        // assumed.
        if (f.rel.starts_with("Show/")) {
            EXPECT_EQ(f.reading.season, 1u);
            EXPECT_EQ(f.reading.episode, 2u);
        } else {
            EXPECT_EQ(f.reading.tmdb_id, 603u);
        }
    }
}

// A thread keeps the last readings of folder names for the files that follow:
// paths read one after the other, and again in another order, read as they
// do on a thread that has read nothing before (a fresh one for each).
TEST(ReadPath, ReadingsKeptForNeighboursAreTheFreshOnes) {
    // Twelve shows with five paths each make 60 paths. Neighbouring paths share folder names on
    // purpose, so that kept readings are actually reused, and the number of distinct folders makes
    // older ones give way or come back later.
    std::vector<std::string> paths;
    for (int show = 0; show < 12; ++show) {
        // The names end in a number so that shows 1 to 3 meet the season of the same number. As
        // with "9-1-1" in the table, where season 1 adds the name "9 1" and season 2 does not, the
        // same folder name can read differently under different seasons. A reading kept for one
        // season must therefore not be handed to another. The episode, show % 9 + 1, stays between
        // 1 and 9, so the "0" in front always gives two digits.
        const std::string name = "Show " + std::to_string(show);
        // A number ending the name that repeats the season reads both ways.
        for (int season = 1; season <= 3; ++season)
            paths.push_back(name + " (2010)/" +
                            (season == 3 ? "Сезон 3" : "Season " + std::to_string(season)) + "/" +
                            name + ".S0" + std::to_string(season) + "E0" +
                            std::to_string(show % 9 + 1) + ".mkv");
        paths.push_back("[Group] " + name + "/[Group] " + name + " - 0" +
                        std::to_string(show % 9 + 1) + ".mkv");
        // A film-style file in the same folder as the seasons above, so a folder reading first
        // used for episodes is then needed for a path without any season.
        paths.push_back(name + " (2010)/" + name + ".2010.1080p.mkv");
    }
    // Each thread is joined before the next one starts, so the pushes never overlap, need no lock
    // and keep the order of paths; fresh[i] belongs to paths[i].
    std::vector<FileReading> fresh;
    for (const auto& p : paths)
        std::thread([&] { fresh.push_back(read_path(p)); }).join();
    for (int round = 0; round < 2; ++round) {
        for (size_t k = 0; k < paths.size(); ++k) {
            // The first round runs forwards and the second backwards, from 59 down to 0. All reads
            // happen on the test's own thread, so the second round starts with readings left by
            // the first and meets the neighbours in reverse.
            const size_t i = round == 0 ? k : paths.size() - 1 - k;
            EXPECT_EQ(read_path(paths[i]), fresh[i]) << paths[i];
        }
    }
}

}  // namespace
}  // namespace velta::path_reading_test
