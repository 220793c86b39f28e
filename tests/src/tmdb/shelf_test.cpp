/*
 * Drives the Shelf operations against a fake TMDB server, a store in a temporary directory and
 * media files that are created and scanned. Each operation is a task spawned on the fixture's
 * threads, and get() blocks until it ends, so the steps of a test run in order. Tests set the
 * fake's answer for a path before the call that needs it, then check the answer, the rows left in
 * the store and the requests the fake saw. Files must be scanned before they can be identified or
 * linked, because their ids come from the index.
 */
#include "tmdb/shelf.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "fake_tmdb.hpp"
#include "io_threads.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"

namespace velta::tmdb::shelf_test {
namespace {

namespace fs = std::filesystem;

// Texts of the two shapes parse_key_form accepts: two different API keys, needed to tell an
// unchanged key from a replaced one, and a read token.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherKey = "fedcba9876543210fedcba9876543210";
constexpr const char* kToken = "aaaaaaaaaa.bbbbbbbbbb.cccccccccc";

TEST(ParseLink, Table) {
    constexpr auto movie = WorkKind::movie;
    constexpr auto tv = WorkKind::tv;
    struct Row {
        std::string text;
        std::optional<LinkTarget> link;
    };
    // The part up to the question mark is 37 bytes, and 37 + 463 = 500.
    const std::string at_limit = "https://www.themoviedb.org/movie/603?" + std::string(463, 'x');
    ASSERT_EQ(at_limit.size(), 500u);
    const std::vector<Row> rows = {
        {"https://www.themoviedb.org/ru/movie/603-the-matrix", LinkTarget{movie, 603}},
        {"https://www.themoviedb.org/tv/1399?language=ru", LinkTarget{tv, 1399}},
        {"https://www.themoviedb.org/person/1", std::nullopt},
        {"themoviedb.org/movie/603", LinkTarget{movie, 603}},
        {"www.themoviedb.org/movie/603/", LinkTarget{movie, 603}},
        {"http://themoviedb.org/en-US/tv/1399-game-of-thrones/season/1", LinkTarget{tv, 1399}},
        {"  HTTPS://WWW.TheMovieDB.ORG/EN/MOVIE/603#cast\n", LinkTarget{movie, 603}},
        {"https://www.themoviedb.org/movie/999999999", LinkTarget{movie, 999999999}},
        {"https://www.themoviedb.org/movie/1234567890", std::nullopt},
        {"https://www.themoviedb.org/movie/603abc", std::nullopt},
        {"https://www.themoviedb.org/movie/", std::nullopt},
        {"https://www.themoviedb.org/eng/movie/603", std::nullopt},
        {"https://www.themoviedb.org/en_US/movie/603", std::nullopt},
        {"https://www.themoviedb.org/movie/\u0666\u0660\u0663", std::nullopt},
        {"ftp://themoviedb.org/movie/603", std::nullopt},
        {"https://themoviedb.org.example/movie/603", std::nullopt},
        {"https://example.org/themoviedb.org/movie/603", std::nullopt},
        {"https://api.themoviedb.org/movie/603", std::nullopt},
        {"see https://www.themoviedb.org/movie/603", std::nullopt},
        {at_limit, LinkTarget{movie, 603}},
        // One byte over the limit is refused, even when trimming would bring
        // it under.
        {at_limit + "x", std::nullopt},
        {" " + at_limit, std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(parse_link(row.text), row.link) << row.text.substr(0, 80);
}

// Sets up a whole library for each test, and offers helpers that go straight to the store where a
// test must not depend on the Shelf.
class ShelfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Media and data are sibling directories, so scanning the media root does not come across
        // the store's own files.
        media_ = dir_.path() / "media";
        fs::create_directories(media_);
        fs::create_directories(dir_.path() / "data");
        store_.emplace(Store::open(dir_.path() / "data").value());
        lib_ = open_test_library(*store_, {media_}).value();
        // Without a round: these tests run every operation themselves.
        shelf_.emplace(*store_, lib_.index,
                       TmdbHttp::create(threads_.executor(), fake_.base_url()).value());
    }

    // Creates the files, each `age` seconds old when given, and scans.
    void files(const std::vector<std::pair<std::string, int>>& rels) {
        // One clock reading serves all files, so their order by age depends only on the numbers
        // passed in: age 10 is newer than age 40.
        const auto now = fs::file_time_type::clock::now();
        for (const auto& [rel, age] : rels) {
            fs::create_directories((media_ / rel).parent_path());
            // The temporary stream closes at the end of this statement, before the time is set
            // below; writing a file would otherwise move its time to now.
            std::ofstream(media_ / rel) << "";
            fs::last_write_time(media_ / rel, now - std::chrono::seconds(age));
        }
        // The scan must finish before the test goes on, since id_of() and identify() look files up
        // in the index.
        auto scanned = threads_.spawn(lib_.rescanner->rescan()).get();
        ASSERT_TRUE(scanned) << scanned.error().message;
    }
    // Uses ADD_FAILURE because the ASSERT macros cannot be used in a function that returns a
    // value. An unknown path is reported and gives an empty id.
    std::string id_of(const std::string& rel) const {
        for (const MediaFile& f : *lib_.index->files())
            if (f.rel == rel)
                return f.id;
        ADD_FAILURE() << rel << " not indexed";
        return "";
    }
    // Writes an identity for the file as it now is; no kind and id: "none".
    void identify(const std::string& rel, std::optional<WorkKind> kind = std::nullopt,
                  std::uint64_t id = 0, IdentitySource source = IdentitySource::search) {
        // Size and mtime are copied from the index, so the identity is current until the file or
        // the row changes.
        const MediaFile file = *lib_.index->by_id(id_of(rel));
        Identity i;
        i.file_id = file.id;
        i.size = file.size;
        i.mtime = file.mtime;
        i.checked_at = 1;
        i.kind = kind;
        i.found = kind.has_value();
        i.tmdb_id = id;
        // Without a kind the source argument is ignored, so the row cannot claim a search or
        // manual result it does not have.
        i.source = kind ? source : IdentitySource::none;
        ASSERT_TRUE(threads_.spawn(keep_identities(*store_, {i})).get());
    }
    // rel -> "source kind id".
    std::map<std::string, std::string> identities() const {
        using Row = std::tuple<std::string, std::string, std::optional<std::string>,
                               std::optional<std::int64_t>>;
        // The join turns file ids back into paths, and leaves out identities whose file has no
        // row.
        auto rows = store_->with_connection([](Db& db) {
            return db
                .query_all<Row>(
                    "SELECT f.rel, i.source, i.kind, i.tmdb_id FROM identities i "
                    "JOIN files f ON f.id = i.file_id")
                .value();
        });
        // The map orders by path, so comparisons do not depend on the order in which the query
        // returns rows.
        std::map<std::string, std::string> out;
        for (const auto& [rel, source, kind, id] : rows)
            out[rel] = source + " " + kind.value_or("-") + " " + (id ? std::to_string(*id) : "-");
        return out;
    }
    void exec(const std::string& sql) {
        store_->with_connection([&](Db& db) { ASSERT_TRUE(db.exec(sql)); });
    }

    TmdbKey key() const { return TmdbKey(*store_); }
    // Reads through a new TmdbKey on the same store, so it shows what was really written and not
    // what the Shelf may hold.
    std::optional<StoredKey> stored() { return threads_.spawn(key().read()).get().value(); }
    // Stores the key without going through set_key, which would ask TMDB first and add to the
    // requests the tests count.
    void save(const std::string& text) {
        ASSERT_TRUE(threads_.spawn(key().save(text, std::nullopt)).get());
    }
    // A refused link is an ordinary answer holding a LinkError, so value() succeeds for it too.
    // The file must be indexed, as the id is looked up by path.
    LinkAnswer link(const std::string& rel, const std::string& text) {
        return threads_.spawn(shelf_->link(id_of(rel), text)).get().value();
    }

    // The members are destroyed in reverse order. shelf_ is built from the store, the index, the
    // threads and the fake's address, so it is declared last and goes first.
    test_fs::TempDir dir_;
    fs::path media_;
    test_io::Threads threads_{2};
    test_tmdb::FakeTmdb fake_;
    std::optional<Store> store_;
    TestLibrary lib_;
    std::optional<Shelf> shelf_;
};

// The environment text is trimmed before it is compared or stored, so a padded copy of the stored
// key is no change and keeps its check time of 77. A different key replaces the stored one and
// starts without a check time. A text that is not a key is an error, yet a stored key remains.
TEST_F(ShelfTest, ApplyStartupTable) {
    const std::string bad =
        "HOME_SERVER_TMDB_KEY is not a TMDB key: a v3 API key (32 characters) or a v4 read token";
    struct Row {
        std::optional<StoredKey> before;
        std::string env;
        std::variant<StartupOutcome, std::string> result;  // outcome or error text
        std::optional<StoredKey> after;
    };
    const StoredKey plain{kKey, std::nullopt, false};
    const StoredKey checked{kKey, 77, false};
    const StoredKey refused{kKey, 77, true};
    using O = StartupOutcome;
    const std::vector<Row> rows = {
        {std::nullopt, "", O::unchanged, std::nullopt},
        {std::nullopt, "not a key", bad, std::nullopt},
        {checked, "not a key", bad, checked},
        {std::nullopt, kKey, O::seeded, plain},
        {std::nullopt, std::string(" ") + kToken + "\n", O::seeded, StoredKey{kToken, {}, false}},
        {checked, kKey, O::unchanged, checked},
        {checked, std::string("  ") + kKey + " ", O::unchanged, checked},
        {checked, kOtherKey, O::replaced, StoredKey{kOtherKey, std::nullopt, false}},
        // A refused key is tried again at each start, whatever else happens.
        {refused, "", O::unchanged, checked},
        {refused, "not a key", bad, checked},
        {refused, kKey, O::unchanged, checked},
    };
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const Row& row = rows[n];
        SCOPED_TRACE("row " + std::to_string(n));
        // All rows share one store, so the key of the previous row has to go first.
        ASSERT_TRUE(threads_.spawn(key().clear()).get());
        if (row.before) {
            // save() cannot set the refused mark and would clear an earlier one, so refused() has
            // to come after it.
            ASSERT_TRUE(threads_.spawn(key().save(row.before->key, row.before->checked_at)).get());
            if (row.before->refused) {
                ASSERT_TRUE(threads_.spawn(key().refused()).get());
            }
        }
        // Makes sure the starting state is the one the row describes before the result is judged.
        ASSERT_EQ(stored(), row.before);
        auto applied = threads_.spawn(shelf_->apply_startup(row.env)).get();
        if (const auto* outcome = std::get_if<StartupOutcome>(&row.result)) {
            ASSERT_TRUE(applied) << applied.error().message;
            EXPECT_EQ(*applied, *outcome);
        } else {
            ASSERT_FALSE(applied);
            EXPECT_EQ(applied.error().message, std::get<std::string>(row.result));
        }
        // Checked after errors as well: a bad text still clears the refused mark of the stored
        // key.
        EXPECT_EQ(stored(), row.after);
    }
    // Startup judges the key by its shape alone; no row of the table led to a request.
    EXPECT_TRUE(fake_.seen().empty());
}

// Seven files: Gamma is identified, Delta has no identity and is pending, and the other five were
// looked up without success. The three episodes of Show become one entry although they lie in two
// season folders, so the list has three entries while unidentifiedTotal counts all five files.
TEST_F(ShelfTest, StatusCountsAndGroupsSeriesFolders) {
    files({{"Show/Season 1/Show S01E01.mkv", 40},
           {"Show/Season 1/Show S01E02.mkv", 10},
           {"Show/Season 2/Show S02E01.mkv", 30},
           {"Alpha (2001).mkv", 20},
           {"Films/Beta (2002).m2ts", 50},
           {"Films/Gamma (2003).mkv", 60},
           {"Films/Delta (2004).mkv", 70}});
    identify("Show/Season 1/Show S01E01.mkv");
    identify("Show/Season 1/Show S01E02.mkv");
    identify("Show/Season 2/Show S02E01.mkv");
    identify("Alpha (2001).mkv");
    identify("Films/Beta (2002).m2ts");
    identify("Films/Gamma (2003).mkv", WorkKind::movie, 3);
    // Delta has no identity: pending.
    shelf_->stall().set_once(1234);

    auto status = threads_.spawn(shelf_->status()).get();
    ASSERT_TRUE(status) << status.error().message;
    // The group takes its id, name and folder from its newest episode, S01E02 with age 10. That
    // also puts it ahead of Alpha at 20 and Beta at 50.
    const std::string show = id_of("Show/Season 1/Show S01E02.mkv");
    const std::string alpha = id_of("Alpha (2001).mkv");
    const std::string beta = id_of("Films/Beta (2002).m2ts");
    // Alpha lies directly in the media root and so has no folder, and episodes appears only on the
    // series entry. The comparison covers the order of the fields too.
    const std::string expected =
        R"j({"key":{"set":false,"checkedAt":null},"identified":1,"total":7,"pending":1,)j"
        R"j("stalled":true,"stalledAt":1234,"unidentified":[)j"
        R"j({"id":")j" +
        show + R"j(","name":"Show S01E02","folder":"Season 1","episodes":3},)j" + R"j({"id":")j" +
        alpha + R"j(","name":"Alpha (2001)"},)j" + R"j({"id":")j" + beta +
        R"j(","name":"Beta (2002)","folder":"Films"}],"unidentifiedTotal":5})j";
    EXPECT_EQ(status->to_json(), expected);

    // A file changed since it was identified counts as pending again.
    files({{"Films/Gamma (2003).mkv", 5}});
    status = threads_.spawn(shelf_->status()).get();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->identified, 0u);
    EXPECT_EQ(status->pending, 2u);
}

TEST_F(ShelfTest, StatusListsAtMostTheNewestEntries) {
    std::vector<std::pair<std::string, int>> rels;
    // A higher number means a newer file: Film 0 has age 1000 and Film 204 has age 1000 - 204 =
    // 796, so Film 204 must head the list.
    for (int i = 0; i < 205; ++i)
        rels.push_back({"Film " + std::to_string(i) + " (2001).mkv", 1000 - i});
    files(rels);
    for (const auto& [rel, age] : rels)
        identify(rel);
    auto status = threads_.spawn(shelf_->status()).get();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->unidentified.size(), kUnidentifiedEntries);
    EXPECT_EQ(status->unidentified.front().name, "Film 204 (2001)");
    // The limit cuts the list but not the total.
    EXPECT_EQ(status->unidentified_total, 205u);
}

TEST_F(ShelfTest, TitlesAreNewestFirstAndPaged) {
    files({{"A.mkv", 1}, {"B.mkv", 1}, {"C.mkv", 1}, {"D.mkv", 1}, {"E.mkv", 1}, {"F.mkv", 1}});
    identify("A.mkv", WorkKind::movie, 603);
    identify("B.mkv", WorkKind::movie, 603);  // one title for both, added with the newer
    identify("C.mkv", WorkKind::tv, 1399, IdentitySource::manual);
    identify("D.mkv", WorkKind::movie, 7);
    identify("E.mkv");                       // none: no title
    identify("F.mkv", WorkKind::movie, 99);  // its file changes below: no title
    // Sets the times by hand, since the scan would give values the test cannot know. Work 603
    // belongs to A at 100 and B at 300 and must take the later one.
    exec(
        "UPDATE files SET first_seen_at = CASE rel WHEN 'A.mkv' THEN 100 WHEN 'B.mkv' THEN 300 "
        "WHEN 'C.mkv' THEN 200 WHEN 'D.mkv' THEN 300 ELSE 900 END");
    // Changing the size in the identity has the same effect as changing the file: the two no
    // longer agree. Otherwise work 99, first seen at 900, would head the list.
    exec("UPDATE identities SET size = size + 1 WHERE tmdb_id = 99");

    auto page = [&](std::uint32_t limit, std::uint32_t offset) {
        return threads_.spawn(shelf_->titles(limit, offset)).get().value();
    };
    // 603 and 7 tie at 300, so their order has to be fixed too; otherwise a title could appear on
    // two pages or on none.
    const std::vector<Title> all = {
        {WorkKind::movie, 603, 300}, {WorkKind::movie, 7, 300}, {WorkKind::tv, 1399, 200}};
    // Limit and offset count titles, not files. From offset 2 only the series is left, even with a
    // limit of 5, and an offset past the end gives an empty page, not an error.
    EXPECT_EQ(page(20, 0), all);
    EXPECT_EQ(page(1, 1), std::vector<Title>{all[1]});
    EXPECT_EQ(page(5, 2), std::vector<Title>{all[2]});
    EXPECT_TRUE(page(5, 3).empty());
}

TEST_F(ShelfTest, LinkErrorsWriteNothing) {
    files({{"Alpha (2001).mkv", 1}});
    const std::string film = "https://www.themoviedb.org/movie/603";
    // Goes around the link() helper, which would fail to find an id for a file that does not
    // exist. No key is stored yet either, so an unknown file is reported before a missing key.
    EXPECT_EQ(threads_.spawn(shelf_->link("0000000000000000", film)).get().value(),
              LinkAnswer(LinkError::not_found));
    EXPECT_EQ(link("Alpha (2001).mkv", film), LinkAnswer(LinkError::no_key));
    save(kKey);
    EXPECT_EQ(link("Alpha (2001).mkv", "https://www.themoviedb.org/person/1"),
              LinkAnswer(LinkError::bad_link));
    // An unknown file, a missing key and a bad link are all settled without asking TMDB.
    EXPECT_TRUE(fake_.seen().empty());

    // TMDB has no such work; TMDB does not answer; TMDB does not answer JSON.
    EXPECT_EQ(link("Alpha (2001).mkv", film), LinkAnswer(LinkError::bad_link));
    fake_.answer("/3/movie/603", 503, "{}");
    EXPECT_EQ(link("Alpha (2001).mkv", film), LinkAnswer(LinkError::unreachable));
    fake_.answer("/3/movie/603", 200, "[]");
    EXPECT_EQ(link("Alpha (2001).mkv", film), LinkAnswer(LinkError::unreachable));
    // An interactive request never waits out a 429.
    fake_.answer("/3/movie/603", 429, "{}", {{"Retry-After", "30"}});
    EXPECT_EQ(link("Alpha (2001).mkv", film), LinkAnswer(LinkError::unreachable));
    EXPECT_TRUE(identities().empty());
    // One request for each of the four calls since the key was saved and the link was good: the
    // unset path, 503, the wrong JSON and 429. None was repeated.
    EXPECT_EQ(fake_.count("/3/movie/603"), 4u);

    // A refusal marks the key refused; it is then no key at all.
    fake_.answer("/3/movie/603", 401, "{}");
    EXPECT_EQ(link("Alpha (2001).mkv", film), LinkAnswer(LinkError::bad_key));
    EXPECT_TRUE(stored()->refused);
    // The same link now gives no_key instead of bad_key, because a refused key is not usable.
    EXPECT_EQ(link("Alpha (2001).mkv", film), LinkAnswer(LinkError::no_key));
    EXPECT_TRUE(identities().empty());
}

// The stall mark is cleared only by an answer that shows TMDB works with the key. Each half first
// tries a failure, which must leave the time as it was, and then a success.
TEST_F(ShelfTest, AKeyOrALinkTmdbAcceptsEndsTheStall) {
    files({{"Alpha (2001).mkv", 1}});
    const std::optional<std::int64_t> none;
    auto set_key = [&](const std::string& text) {
        return threads_.spawn(shelf_->set_key(text)).get().value();
    };
    shelf_->stall().set_once(1234);
    // A new key is tried against this path before it is accepted.
    fake_.answer("/3/configuration", 401, "{}");
    EXPECT_EQ(set_key(kKey), KeyAnswer(KeyError::bad_key));
    EXPECT_EQ(shelf_->stall().get(), std::optional<std::int64_t>(1234));
    fake_.answer("/3/configuration", 200, "{}");
    EXPECT_TRUE(std::holds_alternative<KeyStatus>(set_key(kKey)));
    EXPECT_EQ(shelf_->stall().get(), none);

    // The key accepted above is still stored, so the links below need no save().
    shelf_->stall().set_once(5678);
    fake_.answer("/3/movie/603", 503, "{}");
    EXPECT_EQ(link("Alpha (2001).mkv", "https://www.themoviedb.org/movie/603"),
              LinkAnswer(LinkError::unreachable));
    EXPECT_EQ(shelf_->stall().get(), std::optional<std::int64_t>(5678));
    fake_.answer("/3/movie/603", 200, R"({"id":603})");
    EXPECT_EQ(link("Alpha (2001).mkv", "https://www.themoviedb.org/movie/603"),
              LinkAnswer(Linked{WorkKind::movie, 603, std::nullopt, std::nullopt}));
    EXPECT_EQ(shelf_->stall().get(), none);
}

// The link is made on the first season's episode and must reach the second season too, while the
// series in the other folder keeps its identity.
TEST_F(ShelfTest, LinkingAnEpisodeIdentifiesItsSeriesFolder) {
    files({{"Show/Season 1/Show S01E01.mkv", 1},
           {"Show/Season 2/Show S02E01.mkv", 1},
           {"Other/Season 1/Other S01E01.mkv", 1},
           {"Alpha (2001).mkv", 1}});
    // This earlier manual choice, work 5, has to give way: a new link is manual as well, and
    // manual may replace manual.
    identify("Show/Season 2/Show S02E01.mkv", WorkKind::tv, 5, IdentitySource::manual);
    identify("Other/Season 1/Other S01E01.mkv", WorkKind::tv, 6);
    save(kKey);
    fake_.answer("/3/tv/1399", 200,
                 R"({"id":1399,"name":"Игра престолов","first_air_date":"2011-04-17"})");
    fake_.answer("/3/movie/603", 200, R"({"id":603,"release_date":""})");

    // The year is the first part of first_air_date, 2011 from 2011-04-17.
    EXPECT_EQ(link("Show/Season 1/Show S01E01.mkv", "themoviedb.org/tv/1399-game-of-thrones"),
              LinkAnswer(Linked{WorkKind::tv, 1399, 2011, "Игра престолов"}));
    EXPECT_EQ(identities(), (std::map<std::string, std::string>{
                                {"Show/Season 1/Show S01E01.mkv", "manual tv 1399"},
                                {"Show/Season 2/Show S02E01.mkv", "manual tv 1399"},
                                {"Other/Season 1/Other S01E01.mkv", "search tv 6"},
                            }));
    // A film link names one file; a date without a year gives no year, a
    // work without a title no title.
    const LinkAnswer film = link("Alpha (2001).mkv", "https://www.themoviedb.org/movie/603");
    EXPECT_EQ(film, LinkAnswer(Linked{WorkKind::movie, 603, std::nullopt, std::nullopt}));
    // A missing year or title is left out of the JSON, not written as null.
    EXPECT_EQ(std::get<Linked>(film).to_json(), R"({"kind":"movie","tmdbId":603})");
    EXPECT_EQ(identities()["Alpha (2001).mkv"], "manual movie 603");
    EXPECT_EQ((Linked{WorkKind::tv, 1399, 2011, "Игра престолов"}).to_json(),
              R"({"kind":"tv","tmdbId":1399,"year":2011,"title":"Игра престолов"})");

    const auto seen = fake_.seen();
    // One request for each link, although the first link wrote identities for two files.
    ASSERT_EQ(seen.size(), 2u);
    // The stored key has the API key shape, so it travels in the query.
    EXPECT_EQ(seen[0].query, std::string("language=ru-RU&api_key=") + kKey);
    // save() stored the key without a check time, so the time found here comes from the links TMDB
    // accepted.
    EXPECT_TRUE(stored()->checked_at.has_value());
}

}  // namespace
}  // namespace velta::tmdb::shelf_test
