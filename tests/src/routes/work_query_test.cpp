/*
 * Checks how a raw query string becomes typed values. parse_query_map splits and decodes it into a
 * map of value lists, and the other parsers read that map, so the tests pass whole query strings
 * through both steps. A parser that refuses names the field at fault, which the tables compare;
 * other bad values are dropped or cut without an error.
 */
#include "routes/work_query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velta::routes::work_query_test {
namespace {

using Names = std::vector<std::string>;

// The field a query is refused with, or "" when it parses.
std::string refused_field(const std::string& query) {
    auto work = parse_work(parse_query_map(query));
    return work ? "" : work.error().field;
}

// For queries that must parse. On a refusal it records the failure and returns an empty WorkQuery,
// so the test goes on; the message reads error() only in that case.
WorkQuery work_of(const std::string& query) {
    auto work = parse_work(parse_query_map(query));
    EXPECT_TRUE(work) << query << " refused with " << work.error().field;
    return work ? *work : WorkQuery{};
}

TEST(ParseQueryMap, DecodesPairsInOrder) {
    // A name without "=" gets an empty value, an empty pair is skipped, and "=v" is kept under the
    // empty name. A plus is a space, while %2B is a plus.
    const QueryMap q = parse_query_map("a=1&b&a=2&&c=x+y%21%2B&%74itle=%D0%AF&=v&d=");
    const QueryMap expected = {
        {"a", {"1", "2"}}, {"b", {""}}, {"c", {"x y!+"}},
        {"title", {"Я"}},  {"", {"v"}}, {"d", {""}},
    };
    EXPECT_EQ(q, expected);
    // one() takes the first value of a repeated name and tells an empty value from an absent name.
    EXPECT_EQ(one(q, "a"), "1");
    EXPECT_EQ(one(q, "d"), "");
    EXPECT_EQ(one(q, "e"), std::nullopt);
    EXPECT_TRUE(parse_query_map("").empty());
}

TEST(ParseWork, RangesAndRefusedFields) {
    struct Case {
        std::string query;
        std::string field;  // "" when the query parses
    };
    // Digits are counted as well as valued: 000000001 passes with nine, 0000000001 is refused with
    // ten although both mean 1. An empty type or year counts as not given, and a bad runtime is
    // never refused. Season and episode start at 0, absolute_episode at 1.
    const Case cases[] = {
        {"", "tmdb_id"},
        {"tmdb_id=", "tmdb_id"},
        {"tmdb_id=0", "tmdb_id"},
        {"tmdb_id=1", ""},
        {"tmdb_id=999999999", ""},
        {"tmdb_id=1000000000", "tmdb_id"},
        {"tmdb_id=000000001", ""},
        {"tmdb_id=0000000001", "tmdb_id"},
        {"tmdb_id=-1", "tmdb_id"},
        {"tmdb_id=+1", "tmdb_id"},
        {"tmdb_id=%2B1", "tmdb_id"},
        {"tmdb_id=1e3", "tmdb_id"},
        {"tmdb_id=%EF%BC%91", "tmdb_id"},  // a full-width digit
        {"tmdb_id=5&tmdb_id=x", ""},       // the first value counts
        {"tmdb_id=x&tmdb_id=5", "tmdb_id"},
        {"tmdb_id=5&type=movie", ""},
        {"tmdb_id=5&type=tv", ""},
        {"tmdb_id=5&type=", ""},
        {"tmdb_id=5&type=series", "type"},
        {"tmdb_id=5&type=TV", "type"},
        {"tmdb_id=5&year=1869", "year"},
        {"tmdb_id=5&year=1870", ""},
        {"tmdb_id=5&year=2200", ""},
        {"tmdb_id=5&year=2201", "year"},
        {"tmdb_id=5&year=", ""},
        {"tmdb_id=5&runtime=5000", ""},
        {"tmdb_id=5&runtime=0", ""},
        {"tmdb_id=5&runtime=abc", ""},
        {"tmdb_id=5&season=0", ""},
        {"tmdb_id=5&season=9999", ""},
        {"tmdb_id=5&season=10000", "season"},
        {"tmdb_id=5&episode=0", ""},
        {"tmdb_id=5&episode=99999", ""},
        {"tmdb_id=5&episode=100000", "episode"},
        {"tmdb_id=5&absolute_episode=0", "absolute_episode"},
        {"tmdb_id=5&absolute_episode=1", ""},
        {"tmdb_id=5&absolute_episode=99999", ""},
        {"tmdb_id=5&absolute_episode=100000", "absolute_episode"},
        {"tmdb_id=5&season=1&episode=x", "episode"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refused_field(c.query), c.field) << c.query;
}

TEST(ParseWork, Values) {
    // Season 0 must come out as a value, not as absent. The other numbers include both ends of a
    // range: episode 99999 and absolute episode 1.
    const WorkQuery q = work_of(
        "tmdb_id=1399&type=tv&year=2011&runtime=57&season=0&episode=99999&absolute_episode=1");
    EXPECT_EQ(q.tmdb_id, 1399u);
    EXPECT_TRUE(q.tv);
    EXPECT_EQ(q.year, 2011);
    EXPECT_EQ(q.runtime, 57u);
    EXPECT_EQ(q.season, 0u);
    EXPECT_EQ(q.episode, 99999u);
    EXPECT_EQ(q.absolute, 1u);

    // Without a type the work is a film, and numbers that were not sent stay empty rather than 0.
    const WorkQuery film = work_of("tmdb_id=603");
    EXPECT_FALSE(film.tv);
    EXPECT_EQ(film.year, std::nullopt);
    EXPECT_EQ(film.season, std::nullopt);
    EXPECT_EQ(film.episode, std::nullopt);
    EXPECT_EQ(film.absolute, std::nullopt);

    struct Runtime {
        std::string value;
        std::optional<uint32_t> kept;
    };
    // A runtime from 1 to 1000 is kept. Anything else is dropped while the query still parses, so
    // 1001 gives no runtime instead of a refusal.
    const Runtime runtimes[] = {
        {"1", 1},
        {"1000", 1000},
        {"1001", std::nullopt},
        {"5000", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"1234567890", std::nullopt},
    };
    for (const Runtime& r : runtimes)
        EXPECT_EQ(work_of("tmdb_id=5&runtime=" + r.value).runtime, r.kept) << r.value;
}

TEST(ParseWork, NamesAreTrimmedCutAndUnique) {
    // Titles are grouped by parameter, not by place in the query: the second title comes last but
    // precedes the alias. The original title repeats the first title once trimmed, so it is
    // dropped, as are blank aliases. %E2%80%83 is a wide Unicode space, which is trimmed too.
    const WorkQuery q = work_of(
        "tmdb_id=603&title=+The+Matrix+&alias=%E2%80%83Matrix%E2%80%83&original_title=The+Matrix"
        "&alias=&alias=+++&title=Матрица&episode_title=Pilot&episode_title=+Pilot");
    EXPECT_EQ(q.titles, (Names{"The Matrix", "Матрица", "Matrix"}))
        << "title, original_title, alias";
    EXPECT_EQ(q.episode_titles, Names{"Pilot"});

    // 250 Cyrillic letters (two bytes each) keep 200 letters.
    std::string long_name;
    for (int i = 0; i < 250; ++i)
        long_name += "ж";
    const WorkQuery cut = work_of("tmdb_id=1&title=" + long_name + "&episode_title=" + long_name);
    ASSERT_EQ(cut.titles.size(), 1u);
    // substr counts bytes: 200 letters of two bytes are 400. A cut at 200 bytes would keep only
    // 100 letters.
    EXPECT_EQ(cut.titles[0], long_name.substr(0, 400));
    EXPECT_EQ(cut.episode_titles, cut.titles);

    std::string many = "tmdb_id=1";
    Names first16;
    // Twenty different aliases go in and the first 16 stay, n0 to n15.
    for (int i = 0; i < 20; ++i) {
        many += "&alias=n" + std::to_string(i);
        if (i < 16)
            first16.push_back("n" + std::to_string(i));
    }
    EXPECT_EQ(work_of(many).titles, first16);

    // Bytes that are not UTF-8 become U+FFFD rather than reaching the matcher.
    EXPECT_EQ(work_of("tmdb_id=1&title=a%FFb").titles, Names{"a\xEF\xBF\xBD"
                                                             "b"});
}

TEST(ParseDecoder, ListsAndAbsence) {
    EXPECT_EQ(parse_decoder(parse_query_map("tmdb_id=1&title=x")), std::nullopt);

    // One decoder parameter, even an empty one, is enough for a profile; its lists are then empty.
    // Only a query with none of them gives no profile.
    const auto video_only = parse_decoder(parse_query_map("decoder_video="));
    ASSERT_TRUE(video_only);
    EXPECT_TRUE(video_only->video.empty());
    EXPECT_TRUE(video_only->audio.empty());
    EXPECT_TRUE(video_only->containers.empty());

    // Values are decoded before they are split, so %2C separates entries like a plain comma, and
    // repeated parameters join one list. Entries are trimmed and put in lower case. A name of 12
    // characters stays, one of 13 is dropped, and so is the Cyrillic letter.
    const auto profile = parse_decoder(parse_query_map(
        "decoder_video=H264,+hevc+,,h.264&decoder_video=AV1&decoder_audio=e_ac3,abcdefghijkl,"
        "abcdefghijklm&decoder_direct=mp4%2Cmkv&decoder_direct=%D0%B0"));
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->video, (Names{"h264", "hevc", "av1"}));
    EXPECT_EQ(profile->audio, (Names{"e_ac3", "abcdefghijkl"}));
    EXPECT_EQ(profile->containers, (Names{"mp4", "mkv"}));

    std::string many = "decoder_audio=";
    Names first16;
    for (int i = 0; i < 20; ++i) {
        many += "c" + std::to_string(i) + ",";
        if (i < 16)
            first16.push_back("c" + std::to_string(i));
    }
    // The trailing comma adds no entry, and the list stops at 16 as the titles do.
    EXPECT_EQ(parse_decoder_list(parse_query_map(many), "decoder_audio"), first16);
}

TEST(ParseTitleAndUiLang, CutAndTrimmed) {
    const QueryMap q = parse_query_map("title=+%20The+Matrix%09&ui_lang=ru-RU&empty=+");
    // A title of blanks only counts as absent, whereas a missing ui_lang gives an empty string.
    EXPECT_EQ(parse_title(q, "title"), "The Matrix");
    EXPECT_EQ(parse_title(q, "empty"), std::nullopt);
    EXPECT_EQ(parse_title(q, "absent"), std::nullopt);
    EXPECT_EQ(parse_ui_lang(q), "ru-RU");
    EXPECT_EQ(parse_ui_lang(parse_query_map("")), "");
    std::string nineteen, sixteen;
    // The first 16 letters go to one string and the last three to the other; joining them gives
    // 19. The limit counts letters, so the 16 that remain take 32 bytes.
    for (int i = 0; i < 19; ++i)
        (i < 16 ? sixteen : nineteen) += "é";
    nineteen = sixteen + nineteen;
    EXPECT_EQ(parse_ui_lang(parse_query_map("ui_lang=" + nineteen)), sixteen);
}

TEST(ParsePage, LimitAndOffset) {
    struct Case {
        std::string query;
        std::string field;  // "" when it parses
        uint32_t limit = 0;
        uint32_t offset = 0;
    };
    // A limit above 100 is lowered to 100, but an offset above 1000000 is refused. Both take at
    // most 16 digits, so 17 are refused even when they mean 1. With both wrong, limit is the one
    // named.
    const Case cases[] = {
        {"", "", 20, 0},
        {"limit=&offset=", "", 20, 0},
        {"limit=1", "", 1, 0},
        {"limit=100", "", 100, 0},
        {"limit=101", "", 100, 0},
        {"limit=1000", "", 100, 0},
        {"limit=9999999999999999", "", 100, 0},
        {"limit=99999999999999999", "limit"},
        {"limit=0", "limit"},
        {"limit=00", "limit"},
        {"limit=-1", "limit"},
        {"limit=1.5", "limit"},
        {"offset=0", "", 20, 0},
        {"offset=1000000", "", 20, 1000000},
        {"offset=1000001", "offset"},
        {"offset=0000000000000001", "", 20, 1},
        {"offset=00000000000000001", "offset"},
        {"offset=x", "offset"},
        {"limit=5&offset=40", "", 5, 40},
        {"limit=0&offset=x", "limit"},
    };
    for (const Case& c : cases) {
        auto page = parse_page(parse_query_map(c.query));
        // Refused rows leave out limit and offset; their zeros are never compared because the loop
        // moves on here.
        if (!c.field.empty()) {
            ASSERT_FALSE(page) << c.query;
            EXPECT_EQ(page.error().field, c.field) << c.query;
            continue;
        }
        ASSERT_TRUE(page) << c.query << " refused with " << page.error().field;
        EXPECT_EQ(page->limit, c.limit) << c.query;
        EXPECT_EQ(page->offset, c.offset) << c.query;
    }
}

}  // namespace
}  // namespace velta::routes::work_query_test
