/*
 * Tests the matching of file readings to a requested film or episode, from single string rules up
 * to whole lists. Names are normalised and folded first, then compared by names_work, with
 * year_fits judging years; find_work combines such checks with ids, season and episode slots,
 * absolute numbers and episode titles. It returns indexes into the file list, so the numbered
 * comments beside the entries are the values expected below. Small builders make readings and
 * queries with just the fields a case needs.
 */
#include "matching/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velta::names_test {
namespace {

using Names = std::vector<std::string>;
using Hits = std::vector<std::size_t>;

// Both functions turn э into е, but fold keeps ъ while soft also removes ъ and ь. Thus подъезд is
// unchanged by fold and becomes подезд under soft.
TEST(Fold, ERulesAndSoftSigns) {
    const std::pair<const char*, const char*> folds[] = {
        {"эра", "ера"}, {"поэт эхо", "поет ехо"}, {"подъезд", "подъезд"}, {"", ""}, {"abc", "abc"}};
    for (const auto& [in, want] : folds)
        EXPECT_EQ(fold(in), want) << in;
    const std::pair<const char*, const char*> softs[] = {
        {"подъезд", "подезд"}, {"мальчик", "малчик"}, {"эхо", "ехо"}, {"abc", "abc"}};
    for (const auto& [in, want] : softs)
        EXPECT_EQ(soft(in), want) << in;
}

// The bare form is the name without its leading "gekijouban". "foo bar baz" has three words and is
// kept; "foo" alone is dropped, as so short a name would match too much. Names with nothing left
// after normalisation, such as "...", appear in neither set.
TEST(PrepareNames, BareKeptOnlyWithThreeWords) {
    const PreparedNames p =
        prepare_names({"Matrix, The", "", "...", "Gekijouban Foo Bar Baz", "Gekijouban Foo"});
    EXPECT_EQ(p.normalized, (std::unordered_set<std::string>{"the matrix", "gekijouban foo bar baz",
                                                             "gekijouban foo"}));
    EXPECT_EQ(p.bare, (std::unordered_set<std::string>{"foo bar baz"}));
}

// Looser rules apply on limited terms. A final 1 is dropped from the file's name but not from the
// title, so "the matrix 1" matches The Matrix but not the other way round. Ignoring ъ requires
// that very name to be listed in transliterated; a list holding some other name does not help.
// Bare matching works from either side but needs three words.
TEST(NamesWork, FoldingSoftAndBareMatches) {
    struct Case {
        const char* label;
        Names names;  // as read from a path: already normalised
        std::optional<Names> transliterated;
        Names titles;
        bool want;
    };
    const Case cases[] = {
        {"no names never match", {}, std::nullopt, {"Anything"}, false},
        {"exact after normalisation", {"the matrix"}, std::nullopt, {"Matrix, The"}, true},
        {"later name matches", {"матрица", "the matrix"}, std::nullopt, {"The Matrix"}, true},
        {"final 1 dropped", {"the matrix 1"}, std::nullopt, {"The Matrix"}, true},
        {"final 1 on the title side stays", {"the matrix"}, std::nullopt, {"The Matrix 1"}, false},
        {"1 inside a name stays", {"1 the matrix"}, std::nullopt, {"The Matrix"}, false},
        {"ё in the title", {"елки"}, std::nullopt, {"Ёлки"}, true},
        {"е in the title", {"елки"}, std::nullopt, {"Елки"}, true},
        {"э folds on the reading side", {"эра"}, std::nullopt, {"Ера"}, true},
        {"э folds on the title side", {"ера"}, std::nullopt, {"Эра"}, true},
        {"ъ needs a transliterated name", {"подъезд"}, std::nullopt, {"Подезд"}, false},
        {"ъ dropped for a transliterated name", {"подъезд"}, Names{"подъезд"}, {"Подезд"}, true},
        {"ъ on the title side", {"подезд"}, Names{"подезд"}, {"Подъезд"}, true},
        {"only the listed name is soft", {"подъезд"}, Names{"другое"}, {"Подезд"}, false},
        {"bare with three words", {"gekijouban foo bar baz"}, std::nullopt, {"Foo Bar Baz"}, true},
        {"bare on the title side", {"foo bar baz"}, std::nullopt, {"Gekijouban Foo Bar Baz"}, true},
        {"bare with one word", {"gekijouban foo"}, std::nullopt, {"Foo"}, false},
        {"different title", {"the matrix"}, std::nullopt, {"The Matrix Reloaded"}, false},
        {"no titles", {"the matrix"}, std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        Reading r;
        r.names = c.names;
        r.transliterated = c.transliterated;
        EXPECT_EQ(names_work(r, c.titles), c.want) << c.label;
    }
}

// The tolerance is inclusive and widens both ends of a span: 1994 to 1998 with tolerance 1 accepts
// 1993 and 1999 but not 1992 or 2000. One fitting year among several is enough. If either the
// request or the reading has no year, the answer is unknown, which is distinct from does_not_fit.
TEST(YearFits, YearsAndSpansWithTolerance) {
    using Spans = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    struct Case {
        std::vector<std::uint16_t> years;
        Spans spans;
        std::optional<std::uint16_t> year;
        std::uint16_t tolerance;
        YearFit want;
    };
    const Case cases[] = {
        {{1999}, {}, 2000, 1, YearFit::fits},
        {{1999}, {}, 1998, 1, YearFit::fits},
        {{1999}, {}, 2001, 1, YearFit::does_not_fit},
        {{1999}, {}, 2000, 0, YearFit::does_not_fit},
        {{1999}, {}, std::nullopt, 1, YearFit::unknown},
        {{}, {}, 2000, 1, YearFit::unknown},
        {{1980, 2001}, {}, 2000, 1, YearFit::fits},
        {{}, {{1994, 1998}}, 1996, 0, YearFit::fits},
        {{}, {{1994, 1998}}, 1999, 1, YearFit::fits},
        {{}, {{1994, 1998}}, 1993, 1, YearFit::fits},
        {{}, {{1994, 1998}}, 2000, 1, YearFit::does_not_fit},
        {{}, {{1994, 1998}}, 1992, 1, YearFit::does_not_fit},
    };
    for (const auto& c : cases) {
        Reading r;
        r.names = {"x"};
        r.years = c.years;
        r.spans = c.spans;
        EXPECT_EQ(year_fits(r, c.year, c.tolerance), c.want)
            << (c.year ? *c.year : 0) << " tolerance " << c.tolerance;
    }
}

// Leaves looks_tv at its default, which is what makes this a film to find_work. Names must be
// given already normalised, since they stand for what was read from a path.
FileReading film(Names names, std::vector<std::uint16_t> years = {}) {
    FileReading f;
    f.reading.names = std::move(names);
    f.reading.years = std::move(years);
    return f;
}

// Season and episode are optional separately, so a test can build a file that knows one, both or
// neither.
FileReading episode(Names names, std::optional<std::uint32_t> season,
                    std::optional<std::uint32_t> ep) {
    FileReading f;
    f.reading.names = std::move(names);
    f.looks_tv = true;
    f.season = season;
    f.episode = ep;
    return f;
}

// Takes the reading by value and returns the changed copy, so it can wrap film() or episode()
// inside a list.
FileReading tagged(FileReading f, std::uint64_t id) {
    f.tmdb_id = id;
    return f;
}

// Titles are given as a person would write them; unlike the names in a reading, they are
// normalised during matching.
WorkQuery film_query(Names titles, std::optional<std::uint16_t> year = std::nullopt) {
    WorkQuery q;
    q.titles = std::move(titles);
    q.year = year;
    return q;
}

// Sets tv, which keeps film files out of the results, and leaves the absolute number and episode
// titles for the test to fill in.
WorkQuery tv_query(Names titles, std::optional<std::uint32_t> season,
                   std::optional<std::uint32_t> ep) {
    WorkQuery q;
    q.tv = true;
    q.titles = std::move(titles);
    q.season = season;
    q.episode = ep;
    return q;
}

// The year first filters with some tolerance, then an exact hit narrows what is left. For 2002,
// file 4 (2001) fits and file 1 stays because its year is unknown, while 1999 and 2000 are too far
// away; with no exact 2002, both remain. For 2003 only file 1 is left, and it is kept although it
// has no year. File 2 never appears because it is a series file.
TEST(FindWork, FilmsByNameNarrowedToTheExactYear) {
    const std::vector<FileReading> files = {
        film({"the matrix"}, {1999}),               // 0
        film({"the matrix"}),                       // 1
        episode({"the matrix"}, 1, 1),              // 2: a series file
        film({"the matrix reloaded"}, {2003}),      // 3
        film({"the matrix"}, {2001}),               // 4
        film({"матрица", "the matrix 1"}, {2000}),  // 5
    };
    const std::pair<WorkQuery, Hits> cases[] = {
        {film_query({"The Matrix"}), {0, 1, 4, 5}},
        {film_query({"The Matrix"}, 1999), {0}},          // 0, 1, 5 fit; only 0 has 1999
        {film_query({"The Matrix"}, 2002), {1, 4}},       // none has 2002: all that fit stay
        {film_query({"", "The Matrix"}, 2003), {1}},      // a single file is not narrowed
        {film_query({"Матрица", "Nothing"}, 2000), {5}},  // any title may match
        {film_query({""}), {}},
        {film_query({}), {}},
    };
    for (const auto& [q, want] : cases)
        EXPECT_EQ(find_work(files, q), want) << (q.titles.empty() ? "" : q.titles.back());
}

TEST(FindWork, ExplicitIdWinsOverNames) {
    const std::vector<FileReading> files = {
        tagged(film({"something else"}), 603),       // 0
        film({"the matrix"}, {1999}),                // 1
        tagged(film({"the matrix"}), 604),           // 2
        tagged(episode({"the matrix"}, 1, 1), 603),  // 3
        tagged(film({"the matrix"}, {1980}), 603),   // 4: a wrong year does not matter
    };
    // File 1 matches by both name and year, yet drops out once some film carries the requested id.
    // File 3 has the same id but is a series file, so the film request passes it over.
    WorkQuery by_id = film_query({"The Matrix"}, 1999);
    by_id.tmdb_id = 603;
    EXPECT_EQ(find_work(files, by_id), (Hits{0, 4}));

    WorkQuery other_id = film_query({"The Matrix"});
    // The fallback to names still respects ids: files 2 and 4 match by name but carry 604 and 603,
    // which contradict 605. The untagged file 1 is the one that can still be it.
    other_id.tmdb_id = 605;  // nothing tagged: by names, and 2's own id differs
    EXPECT_EQ(find_work(files, other_id), (Hits{1}));

    // With no id in the request there is nothing to contradict, so tagged files match by name like
    // the others.
    EXPECT_EQ(find_work(files, film_query({"The Matrix"})), (Hits{1, 2, 4}));

    WorkQuery series = tv_query({"The Matrix"}, 1, 1);
    series.tmdb_id = 603;
    EXPECT_EQ(find_work(files, series), (Hits{3}));

    // An id without titles finds nothing, even though files 0 and 4 carry it.
    WorkQuery tagged_without_titles;
    tagged_without_titles.tmdb_id = 603;
    EXPECT_EQ(find_work(files, tagged_without_titles), Hits{});
}

// Season and episode must be equal, and a missing number equals only a missing number. A request
// for season 2 without an episode thus finds file 1, not the files numbered 2x3 and 2x4, and a
// file without numbers is no wildcard for season 3 episode 3.
TEST(FindWork, SeriesSlotsMustAgree) {
    const std::vector<FileReading> files = {
        episode({"show"}, 2, 3),                        // 0
        episode({"show"}, 2, std::nullopt),             // 1
        episode({"show"}, std::nullopt, 3),             // 2
        episode({"show"}, std::nullopt, std::nullopt),  // 3
        episode({"show"}, 2, 4),                        // 4
        film({"show"}),                                 // 5
        episode({"other show"}, 2, 3),                  // 6
    };
    const std::pair<WorkQuery, Hits> cases[] = {
        {tv_query({"Show"}, 2, 3), {0}},
        {tv_query({"Show"}, 2, std::nullopt), {1}},
        {tv_query({"Show"}, std::nullopt, 3), {2}},
        {tv_query({"Show"}, std::nullopt, std::nullopt), {3}},
        {tv_query({"Show"}, 3, 3), {}},
    };
    for (const auto& [q, want] : cases)
        EXPECT_EQ(find_work(files, q), want)
            << "season " << q.season.value_or(0) << " episode " << q.episode.value_or(0);
}

TEST(FindWork, AbsoluteNumberWhenNoSlotFits) {
    FileReading abs12 = episode({"anime"}, std::nullopt, std::nullopt);
    abs12.absolute = 12;
    FileReading abs13 = abs12;
    abs13.absolute = 13;
    const std::vector<FileReading> files = {
        abs12,                      // 0
        episode({"anime"}, 1, 12),  // 1: season 1 episode 12 counts as 12
        episode({"anime"}, 2, 12),  // 2
        abs13,                      // 3
        episode({"other"}, 1, 12),  // 4
    };
    // No file is season 3 episode 1, so the absolute number 12 decides. File 0 carries it and file
    // 1 has it as season 1 episode 12; file 2 has the same episode number, but in season 2, where
    // it does not count as absolute.
    WorkQuery q = tv_query({"Anime"}, 3, 1);
    q.absolute = 12;
    EXPECT_EQ(find_work(files, q), (Hits{0, 1}));

    // Absolute number 40 matches no file, which shows that it is not consulted once season 2
    // episode 12 has been found.
    WorkQuery slot = tv_query({"Anime"}, 2, 12);
    slot.absolute = 40;
    EXPECT_EQ(find_work(files, slot), (Hits{2}));  // the slot answers first
}

// A file of several episodes answers a request for any one of them, by
// season and episode or, in season 1, by absolute number.
TEST(FindWork, MultiEpisodeFileAnswersEveryEpisodeOfItsRange) {
    // Builds a file covering first to last, both included; episode holds the first and
    // episode_last the last.
    auto range = [](std::uint32_t season, std::uint32_t first, std::uint32_t last) {
        FileReading f = episode({"show"}, season, first);
        f.episode_last = last;
        return f;
    };
    const std::vector<FileReading> files = {
        range(1, 1, 2),           // 0
        episode({"show"}, 1, 3),  // 1
        range(1, 4, 6),           // 2
        range(2, 1, 2),           // 3
    };
    // Leaves season and episode empty, so that the absolute number is the sole thing that can pick
    // a file.
    auto by_absolute = [](std::uint32_t n) {
        WorkQuery q = tv_query({"Show"}, std::nullopt, std::nullopt);
        q.absolute = n;
        return q;
    };
    // Both ends of a range answer: 4, 5 and 6 all give file 2, and 7 gives nothing. Absolute 2
    // finds file 0 but not file 3, whose range also contains 2, because that one is season 2. A
    // season without an episode does not match files that have episode numbers.
    const std::pair<WorkQuery, Hits> cases[] = {
        {tv_query({"Show"}, 1, 1), {0}},
        {tv_query({"Show"}, 1, 2), {0}},
        {tv_query({"Show"}, 1, 3), {1}},
        {tv_query({"Show"}, 1, 4), {2}},
        {tv_query({"Show"}, 1, 5), {2}},
        {tv_query({"Show"}, 1, 6), {2}},
        {tv_query({"Show"}, 1, 7), {}},
        {tv_query({"Show"}, 2, 2), {3}},
        {tv_query({"Show"}, 2, 3), {}},
        {tv_query({"Show"}, 1, std::nullopt), {}},
        {by_absolute(2), {0}},
        {by_absolute(5), {2}},
        {by_absolute(7), {}},
    };
    for (const auto& [q, want] : cases)
        EXPECT_EQ(find_work(files, q), want)
            << "season " << q.season.value_or(0) << " episode " << q.episode.value_or(0)
            << " absolute " << q.absolute.value_or(0);
}

// A request by absolute number alone finds that episode, not every numbered
// file of the series.
TEST(FindWork, AbsoluteNumberAloneFindsOnlyThatEpisode) {
    // These files have an absolute number but no season or episode, so their empty slots equal the
    // empty slots of the request. Comparing slots alone would return files 0 to 3 for any number
    // asked.
    auto numbered = [](Names names, std::uint32_t n) {
        FileReading f = episode(std::move(names), std::nullopt, std::nullopt);
        f.absolute = n;
        return f;
    };
    const std::vector<FileReading> files = {
        numbered({"anime"}, 23),                         // 0
        numbered({"anime"}, 24),                         // 1
        numbered({"anime"}, 25),                         // 2
        episode({"anime"}, std::nullopt, std::nullopt),  // 3: no number at all
        numbered({"other"}, 24),                         // 4
    };
    auto by_absolute = [](std::uint32_t n) {
        WorkQuery q = tv_query({"Anime"}, std::nullopt, std::nullopt);
        q.absolute = n;
        return q;
    };
    // A number that no file carries, such as 26, gives an empty result; it does not fall back to
    // the whole series.
    const std::pair<WorkQuery, Hits> cases[] = {
        {by_absolute(24), {1}},
        {by_absolute(23), {0}},
        {by_absolute(26), {}},
        // Without a number the series itself is asked for.
        {tv_query({"Anime"}, std::nullopt, std::nullopt), {0, 1, 2, 3}},
    };
    for (const auto& [q, want] : cases)
        EXPECT_EQ(find_work(files, q), want) << "absolute " << q.absolute.value_or(0);

    // Files read by season and episode: season 1 counts as absolute numbers.
    const std::vector<FileReading> seasons = {
        episode({"anime"}, 1, 23),  // 0
        episode({"anime"}, 1, 24),  // 1
        episode({"anime"}, 2, 24),  // 2
    };
    // File 2 is also an episode 24, but of season 2, so it is left out.
    EXPECT_EQ(find_work(seasons, by_absolute(24)), (Hits{1}));
}

TEST(FindWork, EpisodeTitleUnderTheSeriesFolder) {
    // The file's own name is the meaningless "x", so the series can be recognised only through
    // show, the reading of the folder above it.
    auto titled = [](const char* name, Names show) {
        FileReading f = episode({"x"}, std::nullopt, std::nullopt);
        f.episode_name = name;
        Reading s;
        s.names = std::move(show);
        f.show = s;
        return f;
    };
    // Same title and series as a wanted file, but with a season of its own. Season 1 disagrees
    // with the requested season 4, so the title must not override it.
    FileReading numbered = titled("The Beginning", {"series"});
    numbered.season = 1;
    const std::vector<FileReading> files = {
        titled("The Pilot / The Beginning", {"series"}),  // 0
        titled("The Beginning", {"other"}),               // 1
        titled("Something", {"series"}),                  // 2
        numbered,                                         // 3
        titled("Episode 5", {"series"}),                  // 4
        titled("12", {"series"}),                         // 5
    };
    // Season 4 episode 4 is in none of the files, which leaves the episode title as the only way
    // to match.
    auto query = [](Names episode_titles) {
        WorkQuery q = tv_query({"Series"}, 4, 4);
        q.episode_titles = std::move(episode_titles);
        return q;
    };
    // File 0 holds two titles split by a slash, and either one finds it, regardless of case.
    // "Episode 5" and "12" equal the titles of files 4 and 5 exactly and are still refused, since
    // a numbered title would fit any series.
    const std::pair<WorkQuery, Hits> cases[] = {
        {query({"The Beginning"}), {0}},
        {query({"the pilot"}), {0}},
        {query({"Episode 5"}), {}},  // a numbered title says nothing
        {query({"12"}), {}},
        {query({"ab"}), {}},  // too short
        {query({}), {}},
    };
    for (const auto& [q, want] : cases)
        EXPECT_EQ(find_work(files, q), want)
            << (q.episode_titles.empty() ? "" : q.episode_titles.front());
}

// Samples and extras answer no request: not by names, slot, absolute number,
// episode title or explicit id.
TEST(FindWork, ExtrasAreNeverTheWork) {
    // Marks a copy, so that an ordinary file and its extra twin can stand side by side in the list
    // and differ in nothing else.
    auto extra = [](FileReading f) {
        f.extra = true;
        return f;
    };
    FileReading absolute = episode({"anime"}, std::nullopt, std::nullopt);
    absolute.absolute = 12;
    FileReading titled = episode({"x"}, std::nullopt, std::nullopt);
    titled.episode_name = "The Beginning";
    // Only the names are filled in; the other members are empty, as for a folder that gave nothing
    // but a title.
    titled.show = Reading{{"series"}, {}, std::nullopt, {}, false};
    const std::vector<FileReading> files = {
        film({"the matrix"}, {1999}),         // 0
        extra(film({"the matrix"}, {1999})),  // 1
        episode({"show"}, 1, 1),              // 2
        extra(episode({"show"}, 1, 1)),       // 3
        extra(absolute),                      // 4
        extra(titled),                        // 5
        extra(tagged(film({"other"}), 603)),  // 6
        tagged(film({"other"}), 603),         // 7
    };
    WorkQuery by_absolute = tv_query({"Anime"}, 3, 1);
    by_absolute.absolute = 12;
    WorkQuery by_title = tv_query({"Series"}, 4, 4);
    by_title.episode_titles = {"The Beginning"};
    WorkQuery by_id = film_query({"Other"});
    by_id.tmdb_id = 603;
    // Where a twin exists, the ordinary file is returned alone: 0 without 1, 2 without 3, 7
    // without 6. Files 4 and 5 have no twin, so the requests by absolute number and by title come
    // back empty instead of settling for an extra.
    EXPECT_EQ(find_work(files, film_query({"The Matrix"}, 1999)), (Hits{0}));
    EXPECT_EQ(find_work(files, tv_query({"Show"}, 1, 1)), (Hits{2}));
    EXPECT_EQ(find_work(files, by_absolute), Hits{});
    EXPECT_EQ(find_work(files, by_title), Hits{});
    EXPECT_EQ(find_work(files, by_id), (Hits{7}));
}

// The check is wanted when a film was matched by name alone and the request has a runtime to
// compare with. An id, a year or a span on the file each make it unnecessary, and so does a series
// request, even one with a runtime.
TEST(NeedsLengthCheck, FilmsWithoutIdOrYear) {
    WorkQuery with_runtime = film_query({"Film"});
    with_runtime.runtime = 120;
    WorkQuery series = tv_query({"Film"}, 1, 1);
    series.runtime = 45;
    FileReading spanned = film({"film"});
    spanned.reading.spans = {{1994, 1998}};

    EXPECT_TRUE(needs_length_check(film({"film"}), with_runtime));
    EXPECT_FALSE(needs_length_check(film({"film"}), film_query({"Film"})));
    EXPECT_FALSE(needs_length_check(film({"film"}), series));
    EXPECT_FALSE(needs_length_check(tagged(film({"film"}), 603), with_runtime));
    EXPECT_FALSE(needs_length_check(film({"film"}, {2010}), with_runtime));
    EXPECT_FALSE(needs_length_check(spanned, with_runtime));
}

}  // namespace
}  // namespace velta::names_test
