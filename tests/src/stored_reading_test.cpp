/*
 * Checks that a stored reading's JSON text and its StoredReading record turn into each other. A
 * table of texts in the written form goes through the full parser, the writer and the helpers that
 * answer from the text alone, and their results have to agree with the record. Further tests feed
 * other spellings of the same JSON, texts that must be refused, and bytes that are not UTF-8. A
 * change to member order, escaping or the set of members left out when unset shows up as a byte
 * difference.
 */
#include "stored_reading.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velta::stored_reading_test {
namespace {

// Sets the names and years alone, so transliterated stays unset, spans stay empty and collection
// stays false. The expected texts rely on those defaults.
Reading named(std::vector<std::string> names, std::vector<uint16_t> years = {}) {
    Reading r;
    r.names = std::move(names);
    r.years = std::move(years);
    return r;
}

// The text and the record describe the same value by hand, so a change to one needs the matching
// change to the other.
struct Row {
    const char* label;
    std::string text;
    StoredReading record;
};

// Stored texts as the files table holds them, each with the record it stands
// for. Reading the text gives the record, and writing the record gives the
// text back byte for byte.
std::vector<Row> canonical_rows() {
    // Unset members are not all treated alike: season, episode and nfoId are written as null,
    // while tmdbId, the kinds, show, nfoRead and subs are left out.
    std::vector<Row> rows;
    {
        // The path named its id: the .nfo files were not asked.
        StoredReading r;
        r.file.reading = named({"film"}, {1999});
        // The id is set without a kind, so the text has tmdbId but no tmdbKind.
        r.file.tmdb_id = 603;
        rows.push_back(
            {"id in the path",
             R"json({"file":{"reading":{"names":["film"],"years":[1999],"spans":[],"collection":false},"looksTv":false,"season":null,"episode":null,"tmdbId":603},"nfo":"","nfoId":null})json",
             r});
    }
    {
        // An episode whose show .nfo gave the id, with two sidecars.
        StoredReading r;
        r.file.reading = named({"night river"});
        r.file.looks_tv = true;
        r.file.season = 1;
        r.file.episode = 5;
        r.file.tmdb_id = 1399;
        r.file.tmdb_kind = WorkKind::tv;
        r.file.show = named({"night river"}, {2011});
        // The signature is one string, a path and two numbers joined by colons. Where two files
        // were read, as in the movie row below, a bar separates their parts.
        r.nfo = "/m/Night River/tvshow.nfo:120:1700000000000";
        r.nfo_id = 1399;
        r.nfo_kind = WorkKind::tv;
        r.nfo_read = 2;
        // Sidecar paths are stored as a single string joined by bars, not as a JSON array; an
        // array is refused in a later test.
        r.subs = "Night River/S01/e05.en.srt|Night River/S01/Subs/e05.ru.srt";
        rows.push_back(
            {"episode with .nfo id and sidecars",
             R"json({"file":{"reading":{"names":["night river"],"years":[],"spans":[],"collection":false},"looksTv":true,"season":1,"episode":5,"tmdbId":1399,"tmdbKind":"tv","show":{"names":["night river"],"years":[2011],"spans":[],"collection":false}},"nfo":"/m/Night River/tvshow.nfo:120:1700000000000","nfoId":1399,"nfoKind":"tv","nfoRead":2,"subs":"Night River/S01/e05.en.srt|Night River/S01/Subs/e05.ru.srt"})json",
             r});
    }
    {
        // Asked, and no .nfo file beside it; Cyrillic names are stored as they are.
        StoredReading r;
        r.file.reading = named({"брат", "brat"}, {1997, 2000});
        r.file.reading.transliterated = std::vector<std::string>{"brat"};
        // A span is written as a two-element array, so this one becomes [[1997,2000]].
        r.file.reading.spans = {{1997, 2000}};
        r.file.reading.collection = true;
        // With an empty signature and no id, this number is what tells "asked, none found" from
        // "not asked": the first row has the same empty nfo and null nfoId but no nfoRead.
        r.nfo_read = 2;
        rows.push_back(
            {"asked, none found",
             R"json({"file":{"reading":{"names":["брат","brat"],"years":[1997,2000],"transliterated":["brat"],"spans":[[1997,2000]],"collection":true},"looksTv":false,"season":null,"episode":null},"nfo":"","nfoId":null,"nfoRead":2})json",
             r});
    }
    {
        // A numbered episode with its title, whose two .nfo files name a film.
        StoredReading r;
        r.file.reading = named({"echo"});
        r.file.looks_tv = true;
        // looks_tv and the kind are stored independently, so a reading that looks like TV may
        // still carry a movie id.
        r.file.tmdb_id = 42;
        r.file.tmdb_kind = WorkKind::movie;
        r.file.absolute = 12;
        r.file.episode_name = "Світанок";
        r.nfo = "/m/a.nfo:10:20|/m/b.nfo:30:40";
        r.nfo_id = 42;
        r.nfo_kind = WorkKind::movie;
        r.nfo_read = 2;
        rows.push_back(
            {"absolute number, movie .nfo",
             R"json({"file":{"reading":{"names":["echo"],"years":[],"spans":[],"collection":false},"looksTv":true,"season":null,"episode":null,"tmdbId":42,"tmdbKind":"movie","absolute":12,"episodeName":"Світанок"},"nfo":"/m/a.nfo:10:20|/m/b.nfo:30:40","nfoId":42,"nfoKind":"movie","nfoRead":2})json",
             r});
    }
    {
        // Escapes everywhere, and names that hold the member keys the fast
        // paths look for; an .nfo id without a kind.
        StoredReading r;
        // In the text the quotes inside the second name are escaped, so its keys read \"nfo\" and
        // \"looksTv\". The real looksTv is false here, so a search that took the name for a member
        // would give the wrong answer.
        r.file.reading = named({"say \"hi\"", "x,\"nfo\":\"looksTv\":true"});
        r.nfo = "/m/back\\slash.nfo:1:2";
        r.nfo_id = 7;
        r.nfo_read = 2;
        r.subs = "a\tb.srt|c\x01.srt";
        rows.push_back(
            {"escaped characters",
             R"json({"file":{"reading":{"names":["say \"hi\"","x,\"nfo\":\"looksTv\":true"],"years":[],"spans":[],"collection":false},"looksTv":false,"season":null,"episode":null},"nfo":"/m/back\\slash.nfo:1:2","nfoId":7,"nfoRead":2,"subs":"a\tb.srt|c\u0001.srt"})json",
             r});
    }
    return rows;
}

// Runs every reader and the writer over the same rows, so that the partial readers cannot drift
// away from the full parser.
TEST(StoredReading, TextAndRecordTable) {
    for (const Row& row : canonical_rows()) {
        SCOPED_TRACE(row.label);
        const StoredReading& r = row.record;
        auto read = parse_stored_reading(row.text);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, r);
        EXPECT_EQ(stored_reading_json(r), row.text);

        // The .nfo part read on its own must match the four nfo members of the full record, unset
        // ones included.
        auto nfo = parse_stored_nfo(row.text);
        ASSERT_TRUE(nfo);
        EXPECT_EQ(nfo->signature, r.nfo);
        EXPECT_EQ(nfo->id, r.nfo_id);
        EXPECT_EQ(nfo->kind, r.nfo_kind);
        EXPECT_EQ(nfo->read_version, r.nfo_read);

        // The tail cut from the text must equal the tail written from the record, and must also be
        // a true suffix of the text.
        const auto tail = stored_tail_of(row.text);
        ASSERT_TRUE(tail);
        EXPECT_EQ(*tail, stored_reading_tail(r));
        EXPECT_TRUE(row.text.ends_with(*tail));
        // Only the presence of nfoRead counts: the first row has nfo and nfoId members and still
        // counts as not asked.
        EXPECT_EQ(stored_nfo_asked(row.text), r.nfo_read.has_value());
        EXPECT_EQ(stored_looks_tv(row.text), r.file.looks_tv);
    }
}

// Other spellings of the same JSON, read by the general parser: the record
// is the same, and writing it gives this build's form.
TEST(StoredReading, OtherFormsReadTheSame) {
    StoredReading film;
    film.file.reading = named({"film"}, {1999});
    film.nfo = "x";
    film.nfo_id = 603;
    // The one form that all the spellings below must be written back to, with season and episode
    // as explicit nulls.
    const std::string written =
        R"json({"file":{"reading":{"names":["film"],"years":[1999],"spans":[],"collection":false},"looksTv":false,"season":null,"episode":null},"nfo":"x","nfoId":603})json";
    for (
        const char* text : {
            R"json({ "nfoId": 603, "file": { "looksTv": false, "reading": { "collection": false, "spans": [], "years": [1999], "names": ["film"] } }, "nfo": "x" })json",
            R"json({"file":{"reading":{"names":["film"],"years":[1999],"spans":[],"collection":false},"looksTv":false,"season":null,"episode":null,"tmdbKind":null},"nfo":"x","nfoId":603,"nfoKind":null,"nfoRead":null,"subs":null})json",
            R"json({"file":{"reading":{"names":["\u0066ilm"],"years":[1999],"spans":[],"collection":false},"looksTv":false,"season":null,"episode":null},"nfo":"\u0078","nfoId":603})json",
        }) {
        SCOPED_TRACE(text);
        auto read = parse_stored_reading(text);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, film);
        EXPECT_EQ(stored_reading_json(*read), written);
    }

    // Without the members after "file": no .nfo outcome, no sidecars.
    auto bare = parse_stored_reading(
        R"json({"file":{"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":true,"season":2,"episode":null}})json");
    ASSERT_TRUE(bare) << bare.error().message;
    StoredReading expected;
    expected.file.looks_tv = true;
    expected.file.season = 2;
    EXPECT_EQ(*bare, expected);
    // The full parser accepts a text without an nfo member, but the .nfo reader gives no result
    // for it, so callers must handle that case.
    EXPECT_FALSE(parse_stored_nfo(
        R"json({"file":{"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":true,"season":2,"episode":null}})json"));
}

TEST(StoredReading, RefusesWhatIsNoStoredReading) {
    // A valid file object, so that each text built from it below is refused for the member that
    // follows: an id that is a string or negative, a signature that is a number, an unknown kind,
    // or an array of sidecars.
    const std::string file =
        R"json({"reading":{"names":[],"years":[],"spans":[],"collection":false},"looksTv":false,"season":null,"episode":null})json";
    // The plain literals are wrapped in std::string because the elements of a braced list in a
    // range-for must share one type.
    for (const std::string& text : {
             std::string("not json"),
             std::string("[]"),
             std::string(R"json({"nfo":""})json"),
             std::string(R"json({"file":{"looksTv":false},"nfo":""})json"),
             R"json({"file":)json" + file + R"json(,"nfo":"","nfoId":"7"})json",
             R"json({"file":)json" + file + R"json(,"nfo":"","nfoId":-7})json",
             R"json({"file":)json" + file + R"json(,"nfo":1,"nfoId":null})json",
             R"json({"file":)json" + file + R"json(,"nfo":"","nfoId":null,"nfoKind":"show"})json",
             R"json({"file":)json" + file + R"json(,"nfo":"","nfoId":null,"subs":["a"]})json",
         }) {
        EXPECT_FALSE(parse_stored_reading(text)) << text;
    }
}

// Invalid UTF-8 in a record (a name or path from disk) is written as U+FFFD,
// which then reads back as such.
TEST(StoredReading, InvalidUtf8IsWrittenAsReplacementCharacters) {
    StoredReading r;
    // The bytes 0xFF and 0xFE cannot occur anywhere in valid UTF-8, so each becomes one
    // replacement character.
    r.file.reading = named({"a\xff"});
    r.nfo = "/m/\xfe.nfo:1:2";
    r.nfo_read = 2;
    const std::string text = stored_reading_json(r);
    EXPECT_EQ(
        text,
        R"json({"file":{"reading":{"names":["a�"],"years":[],"spans":[],"collection":false},"looksTv":false,"season":null,"episode":null},"nfo":"/m/�.nfo:1:2","nfoId":null,"nfoRead":2})json");
    auto back = parse_stored_reading(text);
    ASSERT_TRUE(back);
    // EF BF BD is U+FFFD in UTF-8. The original byte is lost, so this record does not compare
    // equal after a round trip.
    EXPECT_EQ(back->file.reading.names, std::vector<std::string>{"a\xEF\xBF\xBD"});
    EXPECT_EQ(back->nfo, "/m/\xEF\xBF\xBD.nfo:1:2");
}

}  // namespace
}  // namespace velta::stored_reading_test
