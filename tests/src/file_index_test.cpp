/*
 * Checks how the list of files is rebuilt from the store's files table. The fixture scans one real
 * film, so the table starts with a row whose reading parses. Further rows go in by SQL, past the
 * index, and a reload or a new index over the same store has to pick them up. The tests then
 * compare positions, lookups by id and listener calls with what the row numbers predict.
 */
#include "file_index.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "io_threads.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"

namespace velta::file_index_test {
namespace {

namespace fs = std::filesystem;

// One scanned film, so the table holds a reading that parses.
class FileIndexFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        media_ = base_ / "media";
        fs::create_directories(media_ / "Film");
        fs::create_directories(base_ / "data");
        std::ofstream(media_ / "Film" / "film.mkv") << "0123456789";
        store_ = Store::open(base_ / "data").value();
        lib_ = open_test_library(*store_, {media_}).value();
        ASSERT_TRUE(io_.spawn(lib_.rescanner->rescan()).get());
    }

    // Adds `count` rows after the film, alternately under "/b" and "/a"; the
    // rows whose number is in `bad` hold a reading that does not parse.
    void add_rows(int count, const std::set<int>& bad) {
        // The query names no row, so this has to run while the film's is the only one; after a
        // first call a broken reading could be picked.
        const std::string reading = store_->with_connection([](Db& db) {
            return db.query_one<std::string>("SELECT reading FROM files").value().value();
        });
        store_
            ->with_connection([&](Db& db) -> Result<void> {
                auto insert = db.prepare(
                    "INSERT INTO files (id, root, rel, size, mtime, reading, seen_at) "
                    "VALUES (?1, ?2, ?3, 1, 1, ?4, 1)");
                if (!insert)
                    return fail(insert.error());
                for (int i = 0; i < count; ++i) {
                    char id[17];
                    // Sixteen hex digits and the terminating zero fill the 17 bytes. Ids start at
                    // 1, so row 5999 gets 6000 in hex, 0000000000001770.
                    std::snprintf(id, sizeof id, "%016x", i + 1);
                    auto r = insert->run(std::string(id), std::string(i % 2 ? "/b" : "/a"),
                                         "f" + std::to_string(i) + ".mkv",
                                         bad.contains(i) ? std::string("{") : reading);
                    if (!r)
                        return fail(r.error());
                }
                return {};
            })
            .value();
    }

    // The order of these members matters: base_ is built from tmp_, and lib_ works on *store_.
    // Destruction runs bottom up, so the threads end first, then the library, then its store.
    test_fs::TempDir tmp_;
    const fs::path base_ = tmp_.path();
    fs::path media_;
    std::optional<Store> store_;
    TestLibrary lib_;
    test_io::Threads io_;
};

TEST_F(FileIndexFixture, ReloadLeavesOutRowsWhoseReadingDoesNotParse) {
    store_
        ->with_connection([](Db& db) {
            return db.run(
                "INSERT INTO files (id, root, rel, size, mtime, reading, seen_at) "
                "VALUES ('bad0000000000000', '/m', 'x.mkv', 1, 1, 'not json', 1)");
        })
        .value();
    int calls = 0;
    lib_.index->on_reload([&] { ++calls; });
    ASSERT_TRUE(lib_.index->reload());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lib_.index->files()->size(), 1u);
    EXPECT_FALSE(lib_.index->by_id("bad0000000000000"));
    // The film and the bad row are both still in the table: a reload skips what it cannot parse
    // but deletes nothing.
    EXPECT_EQ(store_->with_connection([](Db& db) {
        return db.query_one<int64_t>("SELECT count(*) FROM files").value().value();
    }),
              2);
}

TEST_F(FileIndexFixture, ReloadOfALargeTableKeepsTableOrderAndLeavesOutBadRows) {
    // Enough rows for the reload to read and parse in several chunks; the
    // unreadable ones sit in different chunks, one at a chunk's edge.
    const std::set<int> bad = {0, 2047, 2048, 5000};
    add_rows(6000, bad);
    ASSERT_TRUE(lib_.index->reload());
    auto files = lib_.index->files();
    // 6001 rows less 4 bad ones leave 5997. The film is at 0 and f0 is missing, so f1 to f2046 sit
    // at their own numbers; without f2047 and f2048, f2049 moves up to 2047.
    ASSERT_EQ(files->size(), 1u + 6000u - bad.size());
    EXPECT_EQ(files->at(0).rel, "Film/film.mkv");
    EXPECT_EQ(files->at(1).rel, "f1.mkv");
    EXPECT_EQ(files->at(2046).rel, "f2046.mkv");
    EXPECT_EQ(files->at(2047).rel, "f2049.mkv");
    EXPECT_EQ(files->back().rel, "f5999.mkv");
    // Having /b ahead of /a shows that the list is not sorted by root.
    EXPECT_EQ(files->at(1).root, fs::path("/b"));
    EXPECT_EQ(files->at(2).root, fs::path("/a"));
    EXPECT_EQ(lib_.index->by_id("0000000000001770")->rel, "f5999.mkv");
    EXPECT_FALSE(lib_.index->by_id("0000000000000001"));
    for (size_t i = 1; i < files->size(); ++i)
        EXPECT_EQ(lib_.index->by_id(files->at(i).id)->rel, files->at(i).rel);
}

// The reload's parsing goes to the work pool; whether the pool keeps up, is
// far behind (one thread) or refuses every job (stopped), the index is whole.
TEST_F(FileIndexFixture, ReloadIsWholeHoweverThePoolKeepsUp) {
    const std::set<int> bad = {3, 8000};
    add_rows(10000, bad);
    struct Case {
        const char* name;
        size_t threads;
        bool stopped;
    };
    for (const Case c :
         {Case{"four threads", 4, false}, Case{"one thread", 1, false}, Case{"stopped", 1, true}}) {
        std::shared_ptr<WorkPool> pool = WorkPool::start(c.threads).value();
        if (c.stopped)
            pool->stop();
        // Each case reads the whole table through its own pool. The stop comes before this call,
        // so the last case has no pool help even for its first chunk.
        auto index = FileIndex::open(*store_, pool);
        ASSERT_TRUE(index) << c.name;
        auto files = (*index)->files();
        ASSERT_EQ(files->size(), 1u + 10000u - bad.size()) << c.name;
        // The missing row 3 cancels the shift by the film, so f4 is at 4. After the missing row
        // 8000 a position is one less than the row number.
        EXPECT_EQ(files->at(4).rel, "f4.mkv") << c.name;
        EXPECT_EQ(files->at(7999).rel, "f7999.mkv") << c.name;
        EXPECT_EQ(files->at(8000).rel, "f8001.mkv") << c.name;
        EXPECT_EQ(files->back().rel, "f9999.mkv") << c.name;
        EXPECT_EQ((*index)->by_id("0000000000002710")->rel, "f9999.mkv") << c.name;
    }
}

TEST_F(FileIndexFixture, AnUnchangedScanStillTellsTheListeners) {
    int calls = 0;
    lib_.index->on_reload([&] { ++calls; });
    const auto before = lib_.index->files();
    auto again = io_.spawn(lib_.rescanner->rescan()).get();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->written, 0u);
    // A scan that writes nothing still calls the listener once, so a listener must not take the
    // call as proof of a changed list.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lib_.index->files(), before);  // not read again
}

}  // namespace
}  // namespace velta::file_index_test
