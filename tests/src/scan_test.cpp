/*
 * Checks a library scan from the names it accepts to the rows and index it leaves behind. The disk
 * tests share one fixture: they build a media folder, open a library over it and the store,
 * rescan, and compare the scan's counts, the in-memory index and the SQL tables. The store
 * outlives each library opened on it, so a test can open a second library with other roots and see
 * what happens to rows that are already known. Disk changes are made between rescans, and the
 * order of those steps is part of what is tested. Two tests work without files: stored reading
 * JSON and the progress counter.
 */
#include "scan.hpp"

#include "matching/reading_json.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "io_threads.hpp"
#include "ordinary_user.hpp"
#include "test_library.hpp"

namespace velta::scan_test {
namespace {

namespace fs = std::filesystem;

TEST(ScanNames, FileIdsVideoNamesAndSkippedFolders) {
    // The id is pinned as a literal because stored rows are found by it: the tests look files up
    // with file_id(root, rel), and sidecars join files on the id. A changed formula would turn
    // every known file into a different one.
    EXPECT_EQ(file_id("/m", "a.mkv"), "6a626a5408479b29");
    // Only the last extension counts, whatever its case: "a.mkv.part" ends in "part" and is
    // refused. A name without a dot ("mkv") and an empty extension ("a.") are no videos either.
    const std::pair<const char*, bool> videos[] = {
        {"a.mkv", true},       {"A.MKV", true},  {"b.Mp4", true},        {"c.m4v", true},
        {"d.webm", true},      {"e.avi", true},  {"f.mov", true},        {"g.ts", true},
        {"a.mkv.part", false}, {"mkv", false},   {"a.srt", false},       {"a.", false},
        {"00001.MTS", true},   {"h.m2ts", true}, {"h.m2ts.part", false},
    };
    for (const auto& [name, video] : videos)
        EXPECT_EQ(is_video_name(name), video) << name;
    // Folder names are compared whole and without regard to case, so "@EADIR" is skipped like
    // "@eaDir", while "recycle" without its "#" is an ordinary folder.
    for (const char* skipped : {"@eaDir", "@EADIR", "#recycle", "$Recycle.Bin",
                                "system volume information", "LOST+FOUND"})
        EXPECT_TRUE(is_skipped_dir(skipped)) << skipped;
    EXPECT_FALSE(is_skipped_dir("recycle"));
}

TEST(StoredReadingJson, WritesKeysInOrderAndReadsThemBack) {
    StoredReading r;
    r.file = read_path("Film (1999)/Film.1999.mkv");
    r.nfo = "/m/a.nfo:10:20";
    r.nfo_id = 603;
    r.nfo_kind = WorkKind::movie;
    r.nfo_read = 2;
    r.subs = "a.en.srt|a.ru.srt";
    auto text = stored_reading_json(r);
    // The "file" part comes from to_json_text itself, so this pins only the wrapper: its key
    // names, their order, and the absence of spaces.
    EXPECT_EQ(
        text,
        "{\"file\":" + to_json_text(r.file) +
            R"(,"nfo":"/m/a.nfo:10:20","nfoId":603,"nfoKind":"movie","nfoRead":2,"subs":"a.en.srt|a.ru.srt"})");
    auto back = parse_stored_reading(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->file, r.file);
    EXPECT_EQ(back->nfo_id, 603u);
    EXPECT_EQ(back->subs, r.subs);

    // With nothing but a path set, "nfo" and "nfoId" are still written, as an empty string and
    // null, while "nfoKind", "nfoRead" and "subs" are left out.
    StoredReading plain;
    plain.file = r.file;
    EXPECT_EQ(stored_reading_json(plain),
              "{\"file\":" + to_json_text(r.file) + R"(,"nfo":"","nfoId":null})");
    EXPECT_FALSE(parse_stored_reading("not json"));
    // Valid JSON is not enough: without "file" there is no reading to return.
    EXPECT_FALSE(parse_stored_reading(R"({"nfo":""})"));
}

// A media folder on disk, a store, and a library over them.
class ScanFixture : public ::testing::Test {
  protected:
    // The folder name joins the process id and the test name, so tests running in parallel
    // processes do not share a tree; remove_all clears what an earlier run with the same id left.
    // The database goes into "data", beside "media" and not inside it, so a scan never walks over
    // its own store. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("velta-scan-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        media_ = base_ / "media";
        fs::create_directories(media_);
        fs::create_directories(base_ / "data");
        auto store = Store::open(base_ / "data");
        ASSERT_TRUE(store) << store.error().message;
        store_ = *store;
    }
    void TearDown() override { fs::remove_all(base_); }

    // Writing again replaces the old content. The temporary stream closes at the end of its
    // statement, so the file is complete on disk before the next rescan starts.
    void touch(const fs::path& rel, const std::string& content = "x") {
        fs::create_directories((media_ / rel).parent_path());
        std::ofstream(media_ / rel) << content;
    }

    // Each call opens a new library over the same store_, which is how tests change the configured
    // roots while keeping the rows of earlier scans.
    TestLibrary open_library(std::vector<fs::path> roots) {
        auto lib = open_test_library(*store_, roots);
        EXPECT_TRUE(lib) << lib.error().message;
        return *lib;
    }

    // Runs the rescan coroutine on the threads of io_ and blocks the test thread until it has
    // finished, so the disk and the index can be examined right after the call.
    Result<ScanResult> rescan(TestLibrary& lib) { return io_.spawn(lib.rescanner->rescan()).get(); }

    // A set forgets order, and two roots holding the same relative path would collapse into one
    // entry. Tests that depend on the number of files compare a size or a total as well.
    std::set<std::string> rels(const TestLibrary& lib) {
        std::set<std::string> out;
        const auto files = lib.index->files();  // keeps the index alive through the loop
        for (const auto& f : *files)
            out.insert(f.rel);
        return out;
    }

    // The first value() unwraps the query's outcome, the second its row, so the SQL must produce
    // one.
    template <class T>
    T query_one(const std::string& sql) {
        return store_->with_connection(
            [&](Db& db) { return db.query_one<T>(sql).value().value(); });
    }

    // Members are destroyed in reverse order: io_ goes before store_, so the threads that run
    // scans do not outlive the store they use.
    fs::path base_, media_;
    std::optional<Store> store_;
    test_io::Threads io_;
};

TEST_F(ScanFixture, WalksWhatCountsAndSkipsWhatDoesNot) {
    touch("Film (1999)/Film.1999.1080p.mkv");
    touch("Film (1999)/Film.1999.1080p.en.srt");
    touch("Film (1999)/Subs/Film.1999.1080p.ru.forced.srt");
    touch("Show/Season 1/Show.S01E01.MKV");
    touch("Show/Season 1/.hidden.mkv");
    touch("Show/Season 1/Show.S01E02.mkv.part");
    touch(".cache/film.mkv");
    touch("@EADIR/thumb.mkv");
    touch("Extras/$RECYCLE.BIN/old.mkv");
    touch("notes.txt");
    fs::path deep = "deep";
    // Folder d(i) lies at depth i + 1, so the loop passes the limit of 40: d39 at depth 40 still
    // gives level39.mp4, and d40 at depth 41 must not give level40.mp4.
    for (int i = 1; i <= 41; ++i) {
        deep /= "d" + std::to_string(i);
        touch(deep / ("level" + std::to_string(i) + ".mp4"));
    }
    // Links: one to a folder inside the root, one to a folder outside.
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside" / "secret.mkv") << "x";
    fs::create_directory_symlink(base_ / "outside", media_ / "out-link");
    fs::create_directory_symlink(media_ / "Show", media_ / "Show-link");

    auto lib = open_library({media_});
    auto result = rescan(lib);
    ASSERT_TRUE(result) << result.error().message;
    auto found = rels(lib);
    EXPECT_TRUE(found.contains("Film (1999)/Film.1999.1080p.mkv"));
    EXPECT_TRUE(found.contains("Show/Season 1/Show.S01E01.MKV"));
    // The linked folder was reached directly first, so its files are recorded once, by their path.
    EXPECT_FALSE(found.contains("Show-link/Season 1/Show.S01E01.MKV"));
    EXPECT_TRUE(found.contains("deep/d1/level1.mp4"));
    // "deep" is at depth 1, so d39 is at depth 40: walked, but nothing below it.
    EXPECT_TRUE(found.contains(
        "deep/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/d20/"
        "d21/d22/d23/d24/d25/d26/d27/d28/d29/d30/d31/d32/d33/d34/d35/d36/d37/d38/d39/"
        "level39.mp4"));
    // The checks look for a fragment in every path found, so an unwanted file is noticed under
    // whatever folder it turns up, such as "secret" below "out-link".
    for (const auto& rel : found) {
        EXPECT_EQ(rel.find("level40"), std::string::npos);
        EXPECT_EQ(rel.find("secret"), std::string::npos);
        EXPECT_EQ(rel.find("hidden"), std::string::npos);
        EXPECT_EQ(rel.find("thumb"), std::string::npos);
        EXPECT_EQ(rel.find("old.mkv"), std::string::npos);
        EXPECT_EQ(rel.find(".part"), std::string::npos);
    }
    // The store was empty before this scan, so every file is new and the total must agree with the
    // index.
    EXPECT_EQ(result->total, found.size());
    EXPECT_EQ(result->new_files, found.size());
    EXPECT_EQ(result->gone, 0u);

    auto film = lib.index->by_id(file_id(media_.string(), "Film (1999)/Film.1999.1080p.mkv"));
    ASSERT_TRUE(film);
    // Subtitle paths are relative to the root and joined with "|". Those beside the film and those
    // in its Subs folder both count; "forced" in the second name becomes the flag 1 in the
    // sidecars row below.
    EXPECT_EQ(film->subs,
              "Film (1999)/Film.1999.1080p.en.srt|Film (1999)/Subs/Film.1999.1080p.ru.forced.srt");
    EXPECT_EQ(
        query_one<std::string>("SELECT group_concat(kind || ':' || lang || ':' || forced, ',') "
                               "FROM (SELECT * FROM sidecars ORDER BY n)"),
        "srt:en:0,srt:ru:1");
}

TEST_F(ScanFixture, KeepsUnchangedRowsAndRemovesWhatIsGone) {
    touch("A/a.mkv");
    touch("B/b.mkv");
    auto lib = open_library({media_});
    ASSERT_TRUE(rescan(lib));
    // The value 1 is a marker no real scan time would have. If the next scan rewrites the row of
    // a.mkv, the marker is replaced by that scan's time and the check below fails.
    store_->with_connection([](Db& db) { return db.run("UPDATE files SET seen_at = 1"); }).value();
    store_
        ->with_connection([](Db& db) {
            // No file has the id "orphan", so this probe must be gone after the rescan, which the
            // count of 0 below confirms.
            return db.run(
                "INSERT INTO probes (id, size, mtime, info) VALUES ('orphan', 1, 1, '{}')");
        })
        .value();

    fs::remove(media_ / "B/b.mkv");
    touch("C/c.mkv");
    auto second = rescan(lib);
    ASSERT_TRUE(second);
    // a.mkv stays, b.mkv went and c.mkv came: two files in total, one new, one gone.
    EXPECT_EQ(second->total, 2u);
    EXPECT_EQ(second->new_files, 1u);
    EXPECT_EQ(second->gone, 1u);
    EXPECT_EQ(rels(lib), (std::set<std::string>{"A/a.mkv", "C/c.mkv"}));
    // The unchanged file was not written again; the new one carries this scan's time.
    EXPECT_EQ(query_one<int64_t>("SELECT seen_at FROM files WHERE rel = 'A/a.mkv'"), 1);
    EXPECT_GT(query_one<int64_t>("SELECT first_seen_at FROM files WHERE rel = 'C/c.mkv'"), 1);
    EXPECT_EQ(query_one<int64_t>("SELECT count(*) FROM probes"), 0);

    // A root that is no longer configured loses its files; a missing root protects them.
    auto other = base_ / "other";
    fs::create_directories(other);
    std::ofstream(other / "o.mkv") << "x";
    auto both = open_library({media_, other});
    ASSERT_TRUE(rescan(both));
    EXPECT_EQ(both.index->files()->size(), 3u);
    // The folder of the second root is absent from disk in both rescans that follow; only the
    // configuration differs. While the root is configured its file is kept and the index stays at
    // 3. Once a library leaves it out, o.mkv is dropped and 2 remain.
    fs::rename(other, base_ / "moved");
    auto missing = rescan(both);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->gone, 0u);
    EXPECT_EQ(both.index->files()->size(), 3u);
    auto only_media = open_library({media_});
    auto dropped = rescan(only_media);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->gone, 1u);
    EXPECT_EQ(only_media.index->files()->size(), 2u);
}

// The result must not depend on which path the walk meets first. Both links lead to a file inside
// the root, so only its own path is recorded, with the subtitle beside it; the link to a file
// outside the root adds nothing.
TEST_F(ScanFixture, ALinkToAFileIsRecordedOnceUnderTheFilesOwnPath) {
    touch("Films/film.mkv");
    touch("Films/film.en.srt");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside" / "secret.mkv") << "x";
    // Found before the file itself in walk order, and in another folder.
    fs::create_symlink(media_ / "Films" / "film.mkv", media_ / "a-link.mkv");
    fs::create_directories(media_ / "Links");
    fs::create_symlink(media_ / "Films" / "film.mkv", media_ / "Links" / "film.mkv");
    fs::create_symlink(base_ / "outside" / "secret.mkv", media_ / "secret.mkv");
    auto lib = open_library({media_});
    auto result = rescan(lib);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(rels(lib), (std::set<std::string>{"Films/film.mkv"}));
    EXPECT_EQ(result->total, 1u);
    EXPECT_EQ(lib.index->files()->front().subs, "Films/film.en.srt");
}

// The bare mount point of an unplugged disk: the root is there and readable,
// but lists nothing. Its files, probes and sidecars stay until the disk is back.
TEST_F(ScanFixture, AnEmptyRootKeepsItsFilesUntilItsDiskReturns) {
    touch("A/a.mkv");
    touch("A/a.en.srt");
    touch("b.mkv");
    const fs::path other = base_ / "other";
    fs::create_directories(other);
    std::ofstream(other / "o.mkv") << "x";
    // This file is no video, but it keeps the second root from being empty once o.mkv is removed.
    // That root therefore counts as online, and o.mkv is reported gone while the files of the
    // empty root are kept.
    std::ofstream(other / "notes.txt") << "x";
    auto lib = open_library({media_, other});
    ASSERT_TRUE(rescan(lib));
    const std::string a_id = file_id(media_.string(), "A/a.mkv");
    store_
        ->with_connection([&](Db& db) {
            return db.run("INSERT INTO probes (id, size, mtime, info) VALUES (?1, 1, 1, '{}')",
                          a_id);
        })
        .value();

    const fs::path away = base_ / "away";
    fs::create_directories(away);
    // A rename keeps size and modification time, so when the files come back they match their rows
    // and the scan has nothing to write.
    fs::rename(media_ / "A", away / "A");
    fs::rename(media_ / "b.mkv", away / "b.mkv");
    fs::remove(other / "o.mkv");  // an ordinary root that lost its file
    ::testing::internal::CaptureStdout();
    auto offline = rescan(lib);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(offline) << offline.error().message;
    EXPECT_EQ(out, "scan: " + media_.string() + " is empty or offline; keeping 2 files\n");
    EXPECT_EQ(offline->gone, 1u);
    EXPECT_EQ(rels(lib), (std::set<std::string>{"A/a.mkv", "b.mkv"}));
    EXPECT_EQ(query_one<int64_t>("SELECT count(*) FROM probes"), 1);
    EXPECT_EQ(query_one<int64_t>("SELECT count(*) FROM sidecars"), 1);

    fs::rename(away / "A", media_ / "A");
    fs::rename(away / "b.mkv", media_ / "b.mkv");
    auto back = rescan(lib);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->total, 2u);
    EXPECT_EQ(back->new_files, 0u);
    EXPECT_EQ(back->gone, 0u);
    EXPECT_EQ(back->written, 0u);
    EXPECT_EQ(query_one<int64_t>("SELECT count(*) FROM probes"), 1);

    // An empty root without known files is simply empty.
    fs::remove_all(media_ / "A");
    fs::remove(media_ / "b.mkv");
    // Scanning with only the other root configured first drops the rows of media_. The library
    // opened next then has an empty root with no known files, so there is nothing to protect and
    // no message is printed.
    auto fresh = open_library({other});
    ASSERT_TRUE(rescan(fresh));
    auto empty = open_library({media_});
    ::testing::internal::CaptureStdout();
    auto nothing = rescan(empty);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->gone, 0u);
    EXPECT_TRUE(empty.index->files()->empty());
}

// Both videos lie at the top of their root, so their folders have the same relative path.
// Subtitles must still be matched within one root only.
TEST_F(ScanFixture, EveryRootKeepsItsOwnSidecars) {
    const fs::path other = base_ / "other";
    touch("a.mkv");
    touch("a.en.srt");
    fs::create_directories(other);
    std::ofstream(other / "b.mkv") << "x";
    std::ofstream(other / "b.ru.srt") << "x";
    auto lib = open_library({media_, other});
    ASSERT_TRUE(rescan(lib));
    auto a = lib.index->by_id(file_id(media_.string(), "a.mkv"));
    auto b = lib.index->by_id(file_id(other.string(), "b.mkv"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->subs, "a.en.srt");
    EXPECT_EQ(b->subs, "b.ru.srt");
}

TEST_F(ScanFixture, CamcorderFilesAreVideos) {
    touch("Camera/2023-07-01/00001.MTS");
    touch("Camera/BDMV/STREAM/00000.m2ts");
    touch("Camera/BDMV/index.bdmv");
    auto lib = open_library({media_});
    ASSERT_TRUE(rescan(lib));
    EXPECT_EQ(rels(lib), (std::set<std::string>{"Camera/2023-07-01/00001.MTS",
                                                "Camera/BDMV/STREAM/00000.m2ts"}));
}

// A season folder with one subtitle folder per episode inside its Subs folder.
TEST_F(ScanFixture, EpisodeFoldersInsideSubsBelongToTheirEpisode) {
    touch("Show/Season 1/Show.S01E01.mkv");
    touch("Show/Season 1/Show.S01E02.mkv");
    touch("Show/Season 1/Subs/Show.S01E01/2_English.srt");
    touch("Show/Season 1/Subs/Show.S01E01/3_Рус.srt");
    touch("Show/Season 1/Subs/show.s01e02/2_English.srt");
    touch("Show/Season 1/Subs/show.s01e02/4_Українська [надписи].ass");
    // No video is named Show.S01E03, so this subtitle belongs to nobody. The one in "Deeper" below
    // is a level too far down and is left out as well.
    touch("Show/Season 1/Subs/Show.S01E03/2_English.srt");
    touch("Show/Season 1/Subs/Show.S01E01/Deeper/5_English.srt");
    auto lib = open_library({media_});
    ASSERT_TRUE(rescan(lib));
    auto e1 = lib.index->by_id(file_id(media_.string(), "Show/Season 1/Show.S01E01.mkv"));
    auto e2 = lib.index->by_id(file_id(media_.string(), "Show/Season 1/Show.S01E02.mkv"));
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(
        e1->subs,
        "Show/Season 1/Subs/Show.S01E01/2_English.srt|Show/Season 1/Subs/Show.S01E01/3_Рус.srt");
    EXPECT_EQ(e2->subs,
              "Show/Season 1/Subs/show.s01e02/2_English.srt|"
              "Show/Season 1/Subs/show.s01e02/4_Українська [надписи].ass");
    // Ordered by file, then by n: episode 1 gives en and ru, episode 2 gives en and uk. Languages
    // are recognised from names in their own script, and the bracketed word in the Ukrainian name
    // goes with the forced flag 1.
    EXPECT_EQ(
        query_one<std::string>("SELECT group_concat(kind || ':' || lang || ':' || forced, ',') "
                               "FROM (SELECT s.kind, s.lang, s.forced FROM sidecars s "
                               "JOIN files f ON f.id = s.file_id ORDER BY f.rel, s.n)"),
        "srt:en:0,srt:ru:0,srt:en:0,ass:uk:1");
}

// Rescans by one library: a file whose own path, size and time stay the same
// still follows its .nfo files and subtitle files.
TEST_F(ScanFixture, RescansFollowNfoAndSubtitleChangesOfUnchangedFiles) {
    const std::string rel = "Film (1999)/Film.1999.mkv";
    touch(rel);
    touch("Show/Season 1/Show.S01E01.mkv");
    auto lib = open_library({media_});
    // One change on disk and what the index must say after the next rescan; nullopt means no id or
    // no subtitles.
    struct Step {
        std::function<void()> change;
        std::optional<uint64_t> film_id;
        std::optional<std::string> film_subs;
        std::optional<uint64_t> episode_id;
    };
    // The steps build on each other, so their order matters. The first changes nothing and gives
    // the starting point. Going from 603 to 60400 makes the .nfo two bytes longer, so its size
    // differs even if both writes get the same time. The last step removes everything and expects
    // the starting values again.
    const Step steps[] = {
        {[] {}, std::nullopt, std::nullopt, std::nullopt},
        {[&] {
             touch("Film (1999)/movie.nfo", "<movie><tmdbid>603</tmdbid></movie>");
             touch("Show/tvshow.nfo", "<tvshow><tmdbid>1399</tmdbid></tvshow>");
         },
         603, std::nullopt, 1399},
        {[&] { touch("Film (1999)/movie.nfo", "<movie><tmdbid>60400</tmdbid></movie>"); }, 60400,
         std::nullopt, 1399},
        {[&] { touch("Film (1999)/Film.1999.en.srt"); }, 60400, "Film (1999)/Film.1999.en.srt",
         1399},
        {[&] {
             fs::remove(media_ / "Film (1999)/movie.nfo");
             fs::remove(media_ / "Film (1999)/Film.1999.en.srt");
             fs::remove(media_ / "Show/tvshow.nfo");
         },
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        steps[i].change();
        auto result = rescan(lib);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->gone, 0u);
        auto film = lib.index->by_id(file_id(media_.string(), rel));
        auto episode = lib.index->by_id(file_id(media_.string(), "Show/Season 1/Show.S01E01.mkv"));
        ASSERT_TRUE(film && episode);
        // The id must reach both the stored field and the reading derived from it, and must leave
        // both when the .nfo is deleted. The episode gets its id from tvshow.nfo, one folder above
        // its own.
        EXPECT_EQ(film->nfo_id, steps[i].film_id);
        EXPECT_EQ(film->reading.tmdb_id, steps[i].film_id);
        EXPECT_EQ(film->subs, steps[i].film_subs);
        EXPECT_EQ(episode->nfo_id, steps[i].episode_id);
    }
}

TEST_F(ScanFixture, ConcurrentRescansShareOneScanAndProgressMovesInFifties) {
    for (int i = 0; i < 120; ++i)
        touch("F/film" + std::to_string(i) + ".mkv");
    auto lib = open_library({media_});
    std::vector<uint64_t> seen_found;
    std::mutex m;
    auto signal = lib.rescanner->progress().signal();
    int reloads = 0;
    // Set after the library is open, so only reloads from here on count. The callback may run on a
    // scan thread, hence the lock.
    lib.index->on_reload([&] {
        std::lock_guard lock(m);
        ++reloads;
    });
    auto first = io_.spawn(lib.rescanner->rescan());
    auto second = io_.spawn(lib.rescanner->rescan());
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->total, 120u);
    EXPECT_EQ(b->total, 120u);
    // This tells a shared scan from two in a row: a second scan of its own would find all 120
    // files known and report 0 new instead of 120.
    EXPECT_EQ(a->new_files, b->new_files);
    EXPECT_EQ(reloads, 1);  // one scan, one reload
    auto state = lib.rescanner->progress().state();
    EXPECT_FALSE(state.running);
    // The live count moves only in fifties and cannot show 120; the exact number is kept in
    // last_total.
    EXPECT_EQ(state.found % 50, 0u);
    EXPECT_EQ(lib.rescanner->progress().last_total(), 120u);
    EXPECT_TRUE(lib.rescanner->progress().last_scan_at().has_value());
}

TEST_F(ScanFixture, ScanProgressCountsInStepsOfFifty) {
    ScanProgress p;
    auto t0 = p.signal()->token();
    p.begin();
    auto t1 = p.signal()->token();
    EXPECT_NE(t0, t1);
    // count takes the running total, not an increment, and rounds it down to a multiple of 50: 49
    // gives 0, 99 stays at 50, 130 gives 100. The signal's token does not change while the rounded
    // value stays the same.
    p.count(49);
    EXPECT_EQ(p.signal()->token(), t1);  // no bump below 50
    EXPECT_EQ(p.state().found, 0u);
    p.count(50);
    p.count(99);
    EXPECT_EQ(p.state().found, 50u);
    p.count(130);
    EXPECT_EQ(p.state().found, 100u);
    EXPECT_TRUE(p.state().running);
    // A scan that failed leaves no scan time behind; only a successful end records one.
    p.end(false, 7);
    EXPECT_FALSE(p.last_scan_at().has_value());
    p.end(true, 7);
    EXPECT_EQ(p.last_total(), 7u);
}

}  // namespace
}  // namespace velta::scan_test

namespace velta::scan_test {
namespace {

using test_user::as_ordinary_user;

TEST_F(ScanFixture, AnUnreadableFolderProtectsItsFiles) {
    touch("A/a.mkv");
    touch("B/b1.mkv");
    touch("B/inner/b2.mkv");
    auto lib = open_library({media_});
    ASSERT_TRUE(rescan(lib));
    ASSERT_EQ(lib.index->files()->size(), 3u);

    // Root may read a folder whatever its mode, so the rescan runs as an ordinary user; otherwise
    // the folder would not be unreadable at all.
    fs::permissions(media_ / "B", fs::perms::none);
    fs::remove(media_ / "A/a.mkv");
    Result<ScanResult> result = fail(std::string("not run"));
    as_ordinary_user([&] { result = rescan(lib); });
    // Restored before the first ASSERT, which would leave the test early: TearDown has to be able
    // to enter the folder to delete it.
    fs::permissions(media_ / "B", fs::perms::owner_all);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->gone, 1u);  // only the file that really went away
    // Protection covers the whole subtree: b2.mkv lies a level below the folder that could not be
    // read and is kept too.
    EXPECT_EQ(rels(lib), (std::set<std::string>{"B/b1.mkv", "B/inner/b2.mkv"}));
}

TEST_F(ScanFixture, ADatabaseFailureKeepsThePreviousIndex) {
    touch("A/a.mkv");
    auto lib = open_library({media_});
    ASSERT_TRUE(rescan(lib));
    touch("A/new.mkv");
    // With the table missing, the scan fails at the database although the walk itself works.
    // new.mkv gives it something to store.
    store_->with_connection([](Db& db) { return db.exec("DROP TABLE sidecars"); }).value();
    auto failed = rescan(lib);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no such table: sidecars");
    // The index still answers from the last good scan, without new.mkv, and the running flag is
    // cleared although the scan failed.
    EXPECT_EQ(rels(lib), (std::set<std::string>{"A/a.mkv"}));
    EXPECT_FALSE(lib.rescanner->progress().state().running);
}

}  // namespace
}  // namespace velta::scan_test
