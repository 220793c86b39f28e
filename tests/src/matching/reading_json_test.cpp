/*
 * Pins the exact JSON text that path readings are stored as, and checks that parsing it gives the
 * same value back. A reading comes from read_path or is filled in by hand, goes through
 * to_json_text and returns through parse_file_reading, after which the structs or the two texts
 * are compared. Hand-written texts add forms such as other spacing, missing keys and wrong types.
 * The tests share no state, so their order does not matter.
 */
#include "matching/reading_json.hpp"

#include "stored_reading.hpp"

#include <gtest/gtest.h>

namespace velta::reading_json_test {
namespace {

TEST(ReadingJson, ExactTextOfAPathReading) {
    // The tag in braces gives the id and adds nothing to the names, while "Season 1" and "e01"
    // give the two numbers. The names hold the Latin form and a Cyrillic one.
    EXPECT_EQ(to_json_text(read_path("Show {tmdb-1399}/Season 1/e01.mkv")),
              R"({"reading":{"names":["show","шов"],"years":[],"spans":[],"collection":false},)"
              R"("looksTv":true,"season":1,"episode":1,"tmdbId":1399,"tmdbKind":"tv"})");
    // An empty path still gives a complete object: the lists are written as [], season and episode
    // as null, and the other optional keys are left out altogether.
    EXPECT_EQ(to_json_text(read_path("")),
              R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},)"
              R"("looksTv":false,"season":null,"episode":null})");
}

TEST(ReadingJson, EveryFieldInDeclaredOrderAndBack) {
    FileReading r;
    r.reading.names = {"friends", "фриендс"};
    // A repeated year has to survive, since the list is kept as it stands and not as a set.
    r.reading.years = {1994, 1994};
    r.reading.transliterated = std::vector<std::string>{"druzya"};
    r.reading.spans = {{1994, 2004}};
    r.reading.collection = true;
    r.looks_tv = true;
    // The largest 32-bit value here and the zero episode below are the ends of the range. Zero
    // must come out as 0, not as the null of a missing episode.
    r.season = 4294967295u;
    r.episode = 0;
    // The largest unsigned 64-bit value. A reader that went through double would lose its last
    // digits, as double holds every integer only up to 2^53.
    r.tmdb_id = 18446744073709551615ull;
    r.tmdb_kind = WorkKind::movie;
    r.absolute = 12;
    r.episode_name = "The One";
    // The nested reading has no transliteration, so that key is left out, while its empty years
    // and spans are still written as [].
    r.show = Reading{{"x"}, {}, std::nullopt, {}, false};
    const std::string text = to_json_text(r);
    EXPECT_EQ(
        text,
        R"({"reading":{"names":["friends","фриендс"],"years":[1994,1994],"transliterated":["druzya"],)"
        R"("spans":[[1994,2004]],"collection":true},"looksTv":true,"season":4294967295,"episode":0,)"
        R"("tmdbId":18446744073709551615,"tmdbKind":"movie","absolute":12,"episodeName":"The One",)"
        R"("show":{"names":["x"],"years":[],"spans":[],"collection":false}})");
    auto back = parse_file_reading(text);
    // Stops the test on a parse error, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);
}

// The extra mark is written last and only when set, so a reading stored
// before it existed reads as the work itself.
TEST(ReadingJson, ExtraMarkWrittenOnlyWhenSet) {
    // The path has to be read as an extra, or the text checks below would test nothing; hence the
    // ASSERT that follows.
    const FileReading sample = read_path("Film (1999)/Sample/film-sample.mkv");
    ASSERT_TRUE(sample.extra);
    const std::string text = to_json_text(sample);
    // The closing brace belongs to the expected ending: it proves that no key comes after the
    // mark.
    EXPECT_TRUE(text.ends_with(R"(,"extra":true})")) << text;
    auto back = parse_file_reading(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, sample);

    // A stored reading wraps the file's JSON under "file" and adds the nfo keys. Writing it again
    // must give the same bytes, including the null id and the key order.
    const std::string stored = "{\"file\":" + text + R"(,"nfo":"","nfoId":null,"nfoRead":2})";
    auto kept = parse_stored_reading(stored);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(kept->file.extra);
    EXPECT_EQ(stored_reading_json(*kept), stored);

    // A search of the whole text is enough here, since nothing in this path contains the word
    // "extra".
    EXPECT_EQ(to_json_text(read_path("Film (1999)/Film.1999.mkv")).find("extra"),
              std::string::npos);
    // The form without the mark: a missing key must read as false and not as an error.
    const char* old =
        R"({"reading":{"names":["film"],"years":[1999],"spans":[],"collection":false},)"
        R"("looksTv":false,"season":null,"episode":null})";
    auto plain = parse_file_reading(old);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->extra);
    // Another writer's form, through the DOM reader.
    auto spaced = parse_file_reading(
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false}, "looksTv":false, "extra":true})");
    ASSERT_TRUE(spaced);
    EXPECT_TRUE(spaced->extra);
    // The number 1 does not pass for true; a wrong type fails the whole parse instead of being
    // converted or skipped.
    EXPECT_FALSE(parse_file_reading(
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":false,"extra":1})"));
}

// The last episode of a multi-episode file follows "episode" and is written
// only when there is one, so readings stored before it read unchanged.
TEST(ReadingJson, EpisodeRangeWrittenOnlyWhenPresent) {
    // "S01E01E02" gives 1 as the first episode and 2 as the last one.
    const FileReading multi = read_path("Lost/Season 1/Lost.S01E01E02.mkv");
    const std::string text = to_json_text(multi);
    EXPECT_EQ(text,
              R"({"reading":{"names":["lost","лост"],"years":[],"spans":[],"collection":false},)"
              R"("looksTv":true,"season":1,"episode":1,"episodeLast":2})");
    auto back = parse_file_reading(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->episode_last, 2u);
    EXPECT_EQ(*back, multi);

    const std::string single = to_json_text(read_path("Lost/Season 1/Lost.S01E01.mkv"));
    EXPECT_EQ(single.find("episodeLast"), std::string::npos) << single;
    auto old = parse_file_reading(single);
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->episode_last);

    // Through the DOM reader: spaced, null, or of a wrong type.
    auto spaced = parse_file_reading(
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false}, "looksTv":true,)"
        R"( "season":1, "episode":3, "episodeLast":5})");
    ASSERT_TRUE(spaced) << spaced.error().message;
    EXPECT_EQ(spaced->episode_last, 5u);
    // An explicit null counts the same as a missing key, so the file has no range.
    auto null_last = parse_file_reading(
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":true,)"
        R"("season":1,"episode":3,"episodeLast":null})");
    ASSERT_TRUE(null_last) << null_last.error().message;
    EXPECT_FALSE(null_last->episode_last);
    // Neither the string "5" nor the number -1 is dropped quietly as "no range"; each makes the
    // parse fail.
    EXPECT_FALSE(parse_file_reading(
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":true,)"
        R"("season":1,"episode":3,"episodeLast":"5"})"));
    EXPECT_FALSE(parse_file_reading(
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":true,)"
        R"("season":1,"episode":3,"episodeLast":-1})"));

    // Beside every other optional key, in its place.
    FileReading all = multi;
    all.tmdb_id = 4607;
    all.tmdb_kind = WorkKind::tv;
    all.episode_name = "Pilot";
    all.extra = true;
    const std::string full = to_json_text(all);
    // Compares just the slice around the range key, which must stand between "episode" and
    // "tmdbId". The full value is checked by the round trip below.
    EXPECT_NE(full.find(R"("episode":1,"episodeLast":2,"tmdbId":4607,)"), std::string::npos)
        << full;
    auto full_back = parse_file_reading(full);
    ASSERT_TRUE(full_back) << full_back.error().message;
    EXPECT_EQ(*full_back, all);
}

TEST(ReadingJson, RoundTripsRealReadings) {
    // The paths differ in what they fill in: an absolute-style number, a leading episode number,
    // an id tag in brackets and a folder with a span of years.
    for (const char* path : {"Anime/Anime - 12 [1080p].mkv", "Series/01 - Title.mkv",
                             "Film [tmdbid-603].mkv", "Friends (1994-2004)/Season 1/S01E01.mkv"}) {
        const FileReading r = read_path(path);
        auto back = parse_file_reading(to_json_text(r));
        ASSERT_TRUE(back) << path << ": " << back.error().message;
        EXPECT_EQ(*back, r) << path;
    }
}

TEST(ReadingJson, InvalidUtf8IsWrittenAsReplacement) {
    Reading r;
    // The byte 0xFF cannot occur in valid UTF-8.
    r.names = {"a\xff"};
    // EF BF BD is U+FFFD, the replacement character. A bare Reading is written without the outer
    // "reading" key, and it is not read back here because the original byte is gone.
    EXPECT_EQ(to_json_text(r),
              "{\"names\":[\"a\xEF\xBF\xBD\"],\"years\":[],\"spans\":[],\"collection\":false}");
}

TEST(ReadingJson, EscapesWhatJsonRequiresAndReadsItBack) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f\u00e9\u0451/", "\"\x7f\u00e9\u0451/\""},
    };
    for (const auto& [name, written] : cases) {
        FileReading r;
        r.reading.names = {name};
        // The same string is used in a list and in a single field, so both places must escape it
        // alike.
        r.episode_name = name;
        const std::string text = to_json_text(r);
        EXPECT_EQ(text, R"({"reading":{"names":[)" + written +
                            R"(],"years":[],"spans":[],"collection":false},"looksTv":false,)"
                            R"("season":null,"episode":null,"episodeName":)" +
                            written + "}");
        auto back = parse_file_reading(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, r) << text;
    }
}

TEST(ReadingJson, InvalidUtf8IsWrittenAsReplacementCharacters) {
    FileReading r;
    // The literal is split because "b" is a hex digit and would otherwise become part of the \xff
    // escape.
    r.reading.names = {
        "a\xff"
        "b",
        "\xe2\x82"};
    // The stray 0xFF becomes one replacement character. The cut-off sequence E2 82 also becomes
    // one, not one for each of its two bytes.
    EXPECT_EQ(to_json_text(r),
              "{\"reading\":{\"names\":[\"a\xef\xbf\xbd"
              "b\",\"\xef\xbf\xbd\"],"
              R"("years":[],"spans":[],"collection":false},"looksTv":false,)"
              R"("season":null,"episode":null})");
}

TEST(ReadingJson, OptionalKeysMayBeMissing) {
    // Season and episode are missing here, although the writer puts null for them; both forms read
    // as no value.
    auto r = parse_file_reading(
        R"({"reading":{"names":[],"years":[2001],"spans":[],"collection":false},"looksTv":false})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->reading.years, (std::vector<std::uint16_t>{2001}));
    EXPECT_FALSE(r->season);
    EXPECT_FALSE(r->show);
    EXPECT_FALSE(r->reading.transliterated);
}

TEST(ReadingJson, RejectsMissingKeysAndWrongTypes) {
    // Each text breaks one rule. For example, 70000 does not fit a 16-bit year, a span needs two
    // years, and an empty "show" lacks the keys that any reading must have.
    const char* bad[] = {
        "not json",
        "[]",
        R"({"looksTv":false})",
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false}})",
        R"({"reading":{"names":[],"years":[],"spans":[]},"looksTv":false})",
        R"({"reading":{"years":[],"spans":[],"collection":false},"looksTv":false})",
        R"({"reading":{"names":[1],"years":[],"spans":[],"collection":false},"looksTv":false})",
        R"({"reading":{"names":[],"years":[70000],"spans":[],"collection":false},"looksTv":false})",
        R"({"reading":{"names":[],"years":[],"spans":[[1994]],"collection":false},"looksTv":false})",
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":"yes"})",
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":false,"season":-1})",
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":false,"season":1.5})",
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":false,"tmdbKind":"film"})",
        R"({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":false,"show":{}})",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parse_file_reading(text)) << text;
    // The number 0 is no more accepted for false than 1 is for true.
    EXPECT_FALSE(parse_reading(R"({"names":[],"years":[],"spans":[],"collection":0})"));
}

}  // namespace
}  // namespace velta::reading_json_test

namespace velta::reading_json_test {
namespace {

// Paths glued from the pieces real names are made of, including broken UTF-8:
// every one is read without failing, and its JSON reads back to the same text.
TEST(ReadingJson, ArbitraryPathsReadAndRoundTrip) {
    const char* pieces[] = {
        "Show",   "Сезон",    " ",          ".",         "_",    "-",     " - ",  "/",
        "S01E02", "1x02",     "2",          "05",        "1999", "(",     ")",    "[",
        "]",      "{tmdb-1}", "[tmdbid=7]", "Ё",         "ї",    "é",     "\xff", "\xd0",
        "part",   "II",       ", The",      "1080p",     "e",    "серия", "|",    " aka ",
        ":",      "—",        ".mkv",       "1920x1080", "E03",  "-E04",  "-05",  "S3 - 12"};
    // The fixed start value gives the same 1000 paths on every run, so a failure can be repeated.
    // It must not be zero, because shifts and XOR would then yield zero for ever.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 1000; ++i) {
        std::string path;
        // Gives 0 to 11 pieces, so the empty path can occur too.
        const auto count = next() % 12;
        for (std::uint64_t k = 0; k < count; ++k)
            path += pieces[next() % std::size(pieces)];
        const std::string text = to_json_text(read_path(path));
        auto back = parse_file_reading(text);
        ASSERT_TRUE(back) << path << ": " << back.error().message;
        // Compares texts, not structs: a broken byte in a name is replaced on writing, so the
        // struct read back may differ from the first one while its text must not.
        EXPECT_EQ(to_json_text(*back), text) << path;
    }
}

}  // namespace
}  // namespace velta::reading_json_test
