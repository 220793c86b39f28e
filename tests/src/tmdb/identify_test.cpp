#include "tmdb/identify.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fake_tmdb.hpp"
#include "io_threads.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"

namespace velta::tmdb::identify_test {
namespace {

namespace fs = std::filesystem;
using End = RunOutcome::End;
using Json = nlohmann::json;

// ---- pure parts ----

Identity identity_of(IdentitySource source, std::optional<WorkKind> kind,
                     std::optional<std::uint64_t> id) {
    Identity i;
    i.source = source;
    i.kind = kind;
    i.found = id.has_value();
    i.tmdb_id = id.value_or(0);
    return i;
}

TEST(Outdated, Table) {
    constexpr auto movie = WorkKind::movie;
    constexpr auto tv = WorkKind::tv;
    const std::string folder_tag = "Show {tmdb-1399}/Season 1/e01.mkv";  // id and kind
    const std::string file_tag = "Film {tmdb-603}.mkv";                  // id only, a film
    const std::string plain = "Film (1999).mkv";
    struct Row {
        std::string path;
        Identity current;
        bool outdated;
    };
    const std::vector<Row> rows = {
        {folder_tag, identity_of(IdentitySource::exact, tv, 1399), false},
        {folder_tag, identity_of(IdentitySource::exact, movie, 1399), true},
        {folder_tag, identity_of(IdentitySource::exact, tv, 1400), true},
        {folder_tag, identity_of(IdentitySource::search, tv, 1399), true},
        {folder_tag, identity_of(IdentitySource::none, std::nullopt, std::nullopt), true},
        {folder_tag, identity_of(IdentitySource::manual, movie, 5), false},
        {file_tag, identity_of(IdentitySource::exact, movie, 603), false},
        {file_tag, identity_of(IdentitySource::exact, movie, 604), true},
        {file_tag, identity_of(IdentitySource::exact, std::nullopt, std::nullopt), true},
        {file_tag, identity_of(IdentitySource::search, movie, 603), true},
        {file_tag, identity_of(IdentitySource::none, std::nullopt, std::nullopt), false},
        {file_tag, identity_of(IdentitySource::manual, movie, 1), false},
        {plain, identity_of(IdentitySource::exact, movie, 603), true},
        {plain, identity_of(IdentitySource::search, movie, 603), false},
        {plain, identity_of(IdentitySource::none, std::nullopt, std::nullopt), false},
        {plain, identity_of(IdentitySource::manual, movie, 603), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(outdated(read_path(row.path), row.current), row.outdated)
            << row.path << " " << source_text(row.current.source) << " " << row.current.tmdb_id;
    }
}

TEST(TaggedOf, KindFollowsWhatThePathLooksLike) {
    EXPECT_EQ(tagged_of(read_path("Film {tmdb-603}.mkv")), (TaggedId{603, WorkKind::movie}));
    EXPECT_EQ(tagged_of(read_path("Show/Show S01E02 [tmdbid-1399].mkv")),
              (TaggedId{1399, WorkKind::tv}));
    EXPECT_EQ(tagged_of(read_path("Show {tmdb-1399}/Season 1/e01.mkv")), std::nullopt);
    EXPECT_EQ(tagged_of(read_path("Film (1999).mkv")), std::nullopt);
}

TEST(SubjectOf, Table) {
    constexpr auto movie = WorkKind::movie;
    constexpr auto tv = WorkKind::tv;
    struct Row {
        std::string path;
        std::optional<std::tuple<WorkKind, std::vector<std::string>, std::optional<std::uint16_t>>>
            subject;  // kind, terms, year
    };
    using Terms = std::vector<std::string>;
    const std::vector<Row> rows = {
        {"Брат 2 Brother 2 (2000).mkv", {{movie, Terms{"Брат 2", "Brother 2"}, 2000}}},
        {"Брат 2 (2000).mkv", {{movie, Terms{"Брат 2"}, 2000}}},
        {"The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv", {{movie, Terms{"The Matrix"}, 1999}}},
        {"Blade Runner 2049 (2017) [tmdbid-335984].mkv",
         {{movie, Terms{"Blade Runner 2049"}, 2017}}},
        {"Delta.mkv", {{movie, Terms{"Delta"}, std::nullopt}}},
        {"Folder Film (2004)/[1080p].mkv", {{movie, Terms{"Folder Film"}, 2004}}},
        {"Show/Season 2/Show - 05.mkv", {{tv, Terms{"Show"}, std::nullopt}}},
        {"Show (2010)/Season 1/e01.mkv", {{tv, Terms{"Show"}, 2010}}},
        {"Show/Show S01E01.mkv", {{tv, Terms{"Show"}, std::nullopt}}},
        {"Кухня. Сезон 2/Кухня.S02E01.mkv", {{tv, Terms{"Кухня"}, std::nullopt}}},
        {"TV/Foo 2010 S01E01.mkv", {{tv, Terms{"Foo"}, 2010}}},
        // A series name from the file name needs a year; a numbered file of a
        // series folder is never searched; nor is a name without letters.
        {"TV/Foo S01E01.mkv", std::nullopt},
        {"Series/01 - Title.mkv", std::nullopt},
        {"[1080p].mkv", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const FileReading reading = read_path(row.path);
        const auto subject = subject_of(row.path, reading);
        ASSERT_EQ(subject.has_value(), row.subject.has_value());
        if (!subject)
            continue;
        EXPECT_EQ(subject->kind, std::get<0>(*row.subject));
        EXPECT_EQ(subject->terms, std::get<1>(*row.subject));
        EXPECT_EQ(subject->year, std::get<2>(*row.subject));
        EXPECT_EQ(subject->reading, reading.reading);
    }
}

TEST(SubjectKey, EpisodesOfOneSeriesShareOneSearch) {
    auto key = [](const std::string& path) {
        return subject_key(subject_of(path, read_path(path)).value());
    };
    EXPECT_EQ(key("Show (2010)/Season 1/e01.mkv"), key("Show (2010)/Season 2/e05.mkv"));
    EXPECT_NE(key("Show (2010)/Season 1/e01.mkv"), key("Show (2011)/Season 1/e01.mkv"));
    EXPECT_NE(key("Alpha (2001).mkv"), key("Alpha (2001)/Season 1/e01.mkv"));  // kind
}

TEST(SeriesOf, OneKeyPerSeriesFolder) {
    auto key = [](const std::string& rel) {
        MediaFile f;
        f.root = "/media";
        f.rel = rel;
        f.reading = read_path(rel);
        return series_of(f);
    };
    EXPECT_EQ(key("Show/Season 1/e01.mkv"), key("Show/Season 2/e07.mkv"));
    EXPECT_EQ(key("Show/Show S01E01.mkv"), key("Show/Show S01E02.mkv"));
    EXPECT_NE(key("TV/Foo 2010 S01E01.mkv"), key("TV/Bar 2010 S01E01.mkv"));
    EXPECT_NE(key("Show/Season 1/e01.mkv"), key("Other/Season 1/e01.mkv"));
    EXPECT_EQ(key("Film (1999).mkv"), std::nullopt);
}

TEST(WitnessOf, AddsTheFolderNames) {
    const std::string path = "Матрица/The Matrix {tmdb-603}.mkv";
    const Reading w = witness_of(path, read_path(path));
    EXPECT_EQ(w.names, (std::vector<std::string>{"the matrix", "тхе матрикс", "матрица"}));
}

TEST(Choose, Table) {
    struct Row {
        std::vector<Candidate> candidates;
        std::optional<std::uint16_t> year;
        std::optional<std::uint64_t> chosen;
    };
    const std::vector<Row> rows = {
        {{}, 2001, std::nullopt},
        {{{1, 2001}, {1, 2002}}, 2001, 1},
        {{{1, 2001}, {2, 2002}}, 2001, 1},
        {{{1, 2001}, {2, 2001}}, 2001, std::nullopt},
        {{{1, 2002}, {2, 2000}}, 2001, std::nullopt},
        {{{3, std::nullopt}, {3, 2010}}, std::nullopt, 3},
        {{{3, 2010}, {4, 2010}}, std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(choose(rows[i].candidates, rows[i].year), rows[i].chosen) << "row " << i;
}

TEST(StallTime, KeepsTheFirstUnansweredTimeUntilCleared) {
    StallTime stall;
    EXPECT_EQ(stall.get(), std::nullopt);
    stall.set_once(5000);
    stall.set_once(9000);
    EXPECT_EQ(stall.get(), 5000);
    stall.clear();
    EXPECT_EQ(stall.get(), std::nullopt);
    stall.set_once(9000);
    EXPECT_EQ(stall.get(), 9000);
}

// ---- runs against a fake TMDB ----

constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef";

std::string film(std::uint64_t id, const std::string& title, const std::string& date) {
    Json row = {{"id", id}, {"title", title}, {"original_title", title}};
    if (!date.empty())
        row["release_date"] = date;
    return row.dump();
}

std::string series(std::uint64_t id, const std::string& name, const std::string& date) {
    return Json{{"id", id}, {"name", name}, {"original_name", name}, {"first_air_date", date}}
        .dump();
}

std::string results(const std::vector<std::string>& rows) {
    std::string out = R"({"page":1,"results":[)";
    for (std::size_t i = 0; i < rows.size(); ++i)
        out += (i ? "," : "") + rows[i];
    return out + "]}";
}

class IdentifyRun : public ::testing::Test {
  protected:
    void SetUp() override {
        media_ = dir_.path() / "media";
        fs::create_directories(media_);
        fs::create_directories(dir_.path() / "data");
        store_.emplace(Store::open(dir_.path() / "data").value());
        lib_ = open_test_library(*store_, {media_}).value();
        http_ = TmdbHttp::create(threads_.executor(), fake_.base_url()).value();
    }

    // Creates the files (empty, or with `bytes`) and scans the library.
    void files(const std::vector<std::string>& rels, const std::string& bytes = "") {
        for (const auto& rel : rels) {
            fs::create_directories((media_ / rel).parent_path());
            std::ofstream(media_ / rel, std::ios::binary) << bytes;
        }
        auto scanned = threads_.spawn(lib_.rescanner->rescan()).get();
        ASSERT_TRUE(scanned) << scanned.error().message;
    }

    void save_key() { ASSERT_TRUE(threads_.spawn(key().save(kApiKey, std::nullopt)).get()); }
    TmdbKey key() const { return TmdbKey(*store_); }

    RunOutcome run() {
        auto index = lib_.index;
        IdentifyContext ctx{
            *store_, [index] { return index->files(); }, key(), http_, &stall_, {&stop_, nullptr}};
        auto ran = threads_.spawn(run_identification(std::move(ctx))).get();
        EXPECT_TRUE(ran) << ran.error().message;
        return ran ? *ran : RunOutcome{};
    }

    // rel -> "source kind id" ("none" alone when nothing was found).
    std::map<std::string, std::string> identities() const {
        using Row = std::tuple<std::string, std::string, std::optional<std::string>,
                               std::optional<std::int64_t>>;
        auto rows = store_->with_connection([](Db& db) {
            return db
                .query_all<Row>(
                    "SELECT f.rel, i.source, i.kind, i.tmdb_id FROM identities i "
                    "JOIN files f ON f.id = i.file_id")
                .value();
        });
        std::map<std::string, std::string> out;
        for (const auto& [rel, source, kind, id] : rows) {
            std::string text = source;
            if (kind)
                text += " " + *kind;
            if (id)
                text += " " + std::to_string(*id);
            out[rel] = text;
        }
        return out;
    }

    test_fs::TempDir dir_;
    fs::path media_;
    test_io::Threads threads_{2};
    test_tmdb::FakeTmdb fake_;
    std::optional<Store> store_;
    TestLibrary lib_;
    std::shared_ptr<TmdbHttp> http_;
    StallTime stall_;
    std::atomic<bool> stop_{false};
};

TEST_F(IdentifyRun, ExplicitIdsAreCheckedOncePerTagAndFolderTagsNeedNoRequest) {
    save_key();
    fake_.answer("/3/movie/603", 200,
                 R"({"id":603,"title":"Матрица","original_title":"The Matrix","runtime":136})");
    fake_.answer("/3/movie/604", 200,
                 R"({"title":"Something Else","alternative_titles":{"titles":[{"title":"Nope"}]},)"
                 R"("translations":{"translations":[{"data":{"title":"Иное"}}]}})");
    fake_.answer("/3/tv/1400", 200,
                 R"({"name":"Иное","translations":{"translations":[{"data":{"name":"Сериал"}}]}})");
    files({"A/The Matrix {tmdb-603}.mkv", "B/The Matrix {tmdb-603}.mkv",
           "Show {tmdb-1399}/Season 1/e01.mkv", "Other Film {tmdb-604}.mkv",
           "Сериал/Сериал S01E01 [tmdbid-1400].mkv"});

    const RunOutcome out = run();
    EXPECT_EQ(out.end, End::finished);
    EXPECT_EQ(out.kept, 5u);
    EXPECT_EQ(identities(), (std::map<std::string, std::string>{
                                {"A/The Matrix {tmdb-603}.mkv", "exact movie 603"},
                                {"B/The Matrix {tmdb-603}.mkv", "exact movie 603"},
                                {"Show {tmdb-1399}/Season 1/e01.mkv", "exact tv 1399"},
                                // names the work does not have: no identity, no search
                                {"Other Film {tmdb-604}.mkv", "none"},
                                // confirmed by a translated name
                                {"Сериал/Сериал S01E01 [tmdbid-1400].mkv", "exact tv 1400"},
                            }));
    const auto seen = fake_.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(fake_.count("/3/movie/603"), 1u);
    EXPECT_EQ(seen[0].query,
              "language=ru-RU&append_to_response=alternative_titles%2Ctranslations"
              "&api_key=" +
                  std::string(kApiKey));
    EXPECT_EQ(out.requests, 3u);
}

TEST_F(IdentifyRun, SearchRowsAreChosenByNameAndYear) {
    save_key();
    // Both rows fit 2001 within a year; only one is of 2001.
    fake_.answer("/3/search/movie", 200,
                 results({film(1, "Alpha", "2001-05-01"), film(2, "Alpha", "2002-01-01")}), {},
                 "query=Alpha");
    // Two works of the wanted year.
    fake_.answer("/3/search/movie", 200,
                 results({film(3, "Beta", "2001-05-01"), film(4, "Beta", "2001-09-01")}), {},
                 "query=Beta");
    // No release date: never passes the year test.
    fake_.answer("/3/search/movie", 200, results({film(5, "Gamma", "")}), {}, "query=Gamma");
    // Named only by its alternative titles; the other row is of the wrong year.
    fake_.answer("/3/search/movie", 200,
                 results({film(7, "Другое", "2001-01-01"), film(8, "Epsilon", "1990-01-01")}), {},
                 "query=Epsilon");
    fake_.answer("/3/movie/7/alternative_titles", 200,
                 R"({"id":7,"titles":[{"title":"Epsilon"}]})");
    fake_.answer("/3/search/tv", 200, results({series(1399, "Show", "2011-04-17")}), {},
                 "query=Show");
    fake_.answer("/3/search/tv", 200, results({series(50, "Bar", "2010-02-02")}), {}, "query=Bar");
    files({"Alpha (2001).mkv", "Beta (2001).mkv", "Gamma (2001).mkv", "Delta.mkv",
           "Epsilon (2001).mkv", "Show/Season 1/Show S01E01.mkv", "Show/Season 1/Show S01E02.mkv",
           "TV/Foo S01E01.mkv", "TV/Bar 2010 S01E01.mkv"});

    const RunOutcome first = run();
    EXPECT_EQ(first.end, End::finished);
    EXPECT_EQ(identities(), (std::map<std::string, std::string>{
                                {"Alpha (2001).mkv", "search movie 1"},
                                {"Beta (2001).mkv", "none"},
                                {"Gamma (2001).mkv", "none"},
                                {"Delta.mkv", "none"},
                                {"Epsilon (2001).mkv", "search movie 7"},
                                {"Show/Season 1/Show S01E01.mkv", "search tv 1399"},
                                {"Show/Season 1/Show S01E02.mkv", "search tv 1399"},
                                {"TV/Foo S01E01.mkv", "none"},
                                {"TV/Bar 2010 S01E01.mkv", "search tv 50"},
                            }));
    // Four film searches (none for Delta, which has no year), one per series, and
    // the alternative titles of the one row whose own names do not match.
    EXPECT_EQ(fake_.count("/3/search/movie"), 4u);
    EXPECT_EQ(fake_.count("/3/search/tv"), 2u);
    EXPECT_EQ(fake_.count("/3/movie/7/alternative_titles"), 1u);
    EXPECT_EQ(fake_.seen().size(), 7u);
    for (const auto& s : fake_.seen()) {
        if (s.path != "/3/search/tv")
            continue;
        if (s.query.find("query=Show") != std::string::npos) {
            EXPECT_EQ(s.query.find("first_air_date_year"), std::string::npos) << s.query;
        } else {
            EXPECT_NE(s.query.find("&first_air_date_year=2010&"), std::string::npos) << s.query;
        }
        EXPECT_NE(s.query.find("include_adult=false&language=ru-RU"), std::string::npos);
    }

    // Unchanged library: nothing pending, no request.
    const RunOutcome second = run();
    EXPECT_EQ(second.requests, 0u);
    EXPECT_EQ(second.kept, 0u);
    EXPECT_EQ(fake_.seen().size(), 7u);

    // A new episode of the known series takes its id without a search, even
    // when its own names would search for something else.
    files({"Show/Season 1/Show S01E03.mkv", "Show/Season 2/Другое S02E01.mkv"});
    const RunOutcome third = run();
    EXPECT_EQ(third.requests, 0u);
    EXPECT_EQ(identities()["Show/Season 1/Show S01E03.mkv"], "search tv 1399");
    EXPECT_EQ(identities()["Show/Season 2/Другое S02E01.mkv"], "search tv 1399");
}

TEST_F(IdentifyRun, ARefusedKeyStopsTheRunAndLaterRunsStoreOnlyFullyTaggedFiles) {
    save_key();
    fake_.answer("/3/search/movie", 401, R"({"status_code":7})");
    files({"Alpha (2001).mkv"});
    testing::internal::CaptureStderr();
    const RunOutcome first = run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.end, End::refused);
    EXPECT_EQ(err, "shelf: TMDB refuses the key; set it again on the server page\n");
    EXPECT_TRUE(threads_.spawn(key().status()).get().value().refused);
    EXPECT_TRUE(identities().empty());

    files({"Show {tmdb-1399}/Season 1/e01.mkv", "Beta {tmdb-5}.mkv"});
    const RunOutcome second = run();
    EXPECT_EQ(second.end, End::finished);
    EXPECT_EQ(second.requests, 0u);
    EXPECT_EQ(identities(), (std::map<std::string, std::string>{
                                {"Show {tmdb-1399}/Season 1/e01.mkv", "exact tv 1399"}}));
    EXPECT_EQ(fake_.seen().size(), 1u);
}

TEST_F(IdentifyRun, AnUnansweredSearchLeavesFilesPendingUntilTheNextRun) {
    save_key();
    files({"Alpha (2001).mkv", "Beta (2001).mkv"});
    // The first search is answered, the second is not: the first file's
    // identity is kept, the other file stays pending.
    fake_.answer("/3/search/movie", 500, "{}");
    fake_.answer_times("/3/search/movie", 1, 200,
                       results({film(1, "Alpha", "2001-01-01"), film(2, "Beta", "1980-01-01")}));
    testing::internal::CaptureStderr();
    const RunOutcome first = run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "shelf: TMDB did not answer; the next scan tries again\n");
    EXPECT_EQ(first.end, End::unavailable);
    EXPECT_EQ(first.requests, 2u);
    EXPECT_TRUE(stall_.get().has_value());
    EXPECT_EQ(identities().size(), 1u);
    EXPECT_TRUE(threads_.spawn(key().status()).get().value().checked_at.has_value());

    // Statuses and bodies that count as TMDB not answering.
    struct Row {
        int status;
        std::string body;
    };
    const std::vector<Row> rows = {
        {503, ""},
        {200, "not json"},
        {200, R"({"page":1})"},
        {200, R"({"results":{}})"},
        {200, R"({"results":[{"id":"1","title":"Alpha"}]})"},
        {200, R"({"results":[{"id":-1,"title":"Alpha"}]})"},
        {200, R"({"results":[{"id":1,"title":["Alpha"]}]})"},
        {200, R"({"results":[7]})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        fake_.answer("/3/search/movie", row.status, row.body);
        stall_.clear();
        testing::internal::CaptureStderr();
        const RunOutcome out = run();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "shelf: TMDB did not answer; the next scan tries again\n");
        EXPECT_EQ(out.end, End::unavailable);
        EXPECT_TRUE(stall_.get().has_value());
        EXPECT_EQ(identities().size(), 1u);
    }

    // Nulls are absent members, unknown members are ignored.
    fake_.answer("/3/search/movie", 200,
                 R"({"results":[{"id":1,"title":"Alpha","original_title":null,)"
                 R"("release_date":"2001-01-01","popularity":3.5,"genre_ids":[1]},{"id":null}]})",
                 {}, "query=Alpha");
    fake_.answer("/3/search/movie", 200,
                 R"({"results":[{"id":2,"title":"Beta","release_date":"2001-01-01",)"
                 R"("genre_ids":[1]},{"title":"Beta"}]})",
                 {}, "query=Beta");
    const RunOutcome out = run();
    EXPECT_EQ(out.end, End::finished);
    EXPECT_EQ(out.requests, 1u);
    EXPECT_EQ(stall_.get(), std::nullopt);
    EXPECT_EQ(identities(),
              (std::map<std::string, std::string>{{"Alpha (2001).mkv", "search movie 1"},
                                                  {"Beta (2001).mkv", "search movie 2"}}));
}

TEST_F(IdentifyRun, AManualIdentitySurvivesUntilTheFileChanges) {
    save_key();
    fake_.answer("/3/search/movie", 200, results({film(1, "Alpha", "2001-05-01")}));
    files({"Alpha (2001).mkv"});
    const MediaFile file = lib_.index->files()->front();
    Identity manual;
    manual.file_id = file.id;
    manual.size = file.size;
    manual.mtime = file.mtime;
    manual.checked_at = 1;
    manual.source = IdentitySource::manual;
    manual.found = true;
    manual.tmdb_id = 42;
    manual.kind = WorkKind::movie;
    ASSERT_TRUE(threads_.spawn(keep_identities(*store_, {manual})).get());

    EXPECT_EQ(run().requests, 0u);
    EXPECT_EQ(identities()["Alpha (2001).mkv"], "manual movie 42");

    files({"Alpha (2001).mkv"}, "now with bytes");
    EXPECT_EQ(run().requests, 1u);
    EXPECT_EQ(identities()["Alpha (2001).mkv"], "search movie 1");
}

TEST_F(IdentifyRun, NoUsableKeyIdentifiesOnlyFullyTaggedFiles) {
    files({"Alpha (2001).mkv", "Show {tmdb-1399}/Season 1/e01.mkv", "Beta {tmdb-5}.mkv"});
    const RunOutcome out = run();
    EXPECT_EQ(out.end, End::finished);
    EXPECT_EQ(identities(), (std::map<std::string, std::string>{
                                {"Show {tmdb-1399}/Season 1/e01.mkv", "exact tv 1399"}}));
    EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(IdentifyRun, AStopFlagEndsTheRunBeforeTheNextFile) {
    save_key();
    files({"Show {tmdb-1399}/Season 1/e01.mkv", "Alpha (2001).mkv"});
    stop_ = true;
    const RunOutcome out = run();
    EXPECT_EQ(out.end, End::stopped);
    EXPECT_EQ(out.kept, 0u);
    EXPECT_TRUE(identities().empty());
    EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(IdentifyRun, IdentitiesAreWrittenInBatchesOf200) {
    std::vector<std::string> rels;
    for (int i = 0; i < 450; ++i)
        rels.push_back("Show {tmdb-1399}/Season 1/e" + std::to_string(i) + ".mkv");
    files(rels);
    // The 251st row fails its batch: what the earlier batches wrote stays.
    store_->with_connection([](Db& db) {
        ASSERT_TRUE(
            db.exec("CREATE TRIGGER full BEFORE INSERT ON identities "
                    "WHEN (SELECT COUNT(*) FROM identities) >= 250 "
                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    });
    auto index = lib_.index;
    IdentifyContext ctx{*store_, [index] { return index->files(); }, key(), http_, &stall_, {}};
    auto ran = threads_.spawn(run_identification(std::move(ctx))).get();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "keep identities: disk full");
    EXPECT_EQ(identities().size(), 200u);
}

}  // namespace
}  // namespace velta::tmdb::identify_test
