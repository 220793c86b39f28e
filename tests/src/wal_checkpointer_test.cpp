/*
 * Drives the checkpointer with real SQLite files in write-ahead mode and checks that the log is
 * reused while commits continue. Each log test opens a fresh database, commits through
 * `write_rounds`, which reports every commit to the checkpointer, and reopens the file to count
 * rows. The checkpointer is declared after the database it was opened on, so it is destroyed
 * first, and both are gone before the recount.
 */
#include "wal_checkpointer.hpp"

#include "sqlite.hpp"
#include "temp_dir.hpp"
#include "test_work_pool.hpp"
#include "work_pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

namespace velta::wal_checkpointer_test {
namespace {

// SQLite calls this after each commit in WAL mode with the number of frames now in the log.
// Returning anything but SQLITE_OK would surface as an error from the commit statement.
int note_frames(void* out, sqlite3*, const char*, int frames) {
    *static_cast<int*>(out) = frames;
    return SQLITE_OK;
}

Db wal_db(const std::filesystem::path& file) {
    Db db = Db::open(file.string()).value();
    EXPECT_TRUE(
        db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB NOT NULL);"));
    return db;
}

// Commits `rounds` transactions of two rows, telling the checkpointer after
// each; the most frames the log held after a commit.
int write_rounds(Db& db, WalCheckpointer& checkpointer, int rounds, bool& started_over) {
    int frames = 0;
    // A connection holds one WAL hook, and SQLite's automatic checkpoint is itself such a hook, so
    // installing this one also turns automatic checkpoints off.
    sqlite3_wal_hook(db.handle(), &note_frames, &frames);
    int most = 0, previous = 0;
    started_over = false;
    for (int i = 0; i < rounds; ++i) {
        auto done = with_transaction(db, [](Db& tx) -> Result<void> {
            auto r = tx.exec("INSERT INTO t (v) VALUES (randomblob(3000)), (randomblob(3000))");
            if (!r)
                return fail(r.error());
            return {};
        });
        EXPECT_TRUE(done) << done.error().message;
        // The hook has run by the time `with_transaction` returns, so `frames` belongs to the
        // commit just made.
        checkpointer.after_commit(db, frames);
        most = std::max(most, frames);
        // The count grows until the log is written from its beginning again, so a drop proves a
        // restart: 298, 301, 3 sets the flag at the 3.
        started_over = started_over || frames < previous;
        previous = frames;
    }
    return most;
}

void expect_rows(const std::filesystem::path& file, int64_t rows) {
    Db again = Db::open(file.string()).value();
    EXPECT_EQ(again.query_one<int64_t>("SELECT count(*) FROM t").value(), rows);
    EXPECT_EQ(again.query_one<std::string>("PRAGMA integrity_check").value(), "ok");
}

TEST(WalCheckpointerTest, LogStartsOverWhileWritesGoOnAndNothingIsLost) {
    test_fs::TempDir dir;
    const auto file = dir.path() / "t.sqlite";
    {
        Db db = wal_db(file);
        auto checkpointer = WalCheckpointer::open(db, *test_work_pool(), 100, 300).value();
        bool started_over = false;
        const int most = write_rounds(db, *checkpointer, 400, started_over);
        EXPECT_TRUE(started_over);
        EXPECT_GE(checkpointer->rounds(), 2u);
        EXPECT_GE(checkpointer->background_frames(), 200u);
        // The limit, plus the one transaction that went past it.
        EXPECT_LT(most, 310);
    }
    // 400 rounds of two rows make 800.
    expect_rows(file, 800);
}

// A pool that refuses the copies (stopping at shutdown) leaves the copying to
// the writer: the log still starts over and no write is lost.
TEST(WalCheckpointerTest, WriterCopiesItselfWhenThePoolRefuses) {
    test_fs::TempDir dir;
    const auto file = dir.path() / "t.sqlite";
    auto pool = WorkPool::start(1).value();
    pool->stop();
    {
        Db db = wal_db(file);
        auto checkpointer = WalCheckpointer::open(db, *pool, 100, 300).value();
        bool started_over = false;
        const int most = write_rounds(db, *checkpointer, 200, started_over);
        EXPECT_TRUE(started_over);
        EXPECT_EQ(checkpointer->background_frames(), 0u);
        // With nothing copied in the background, the log is held near the first limit, 100,
        // instead of 300.
        EXPECT_LT(most, 110);
    }
    expect_rows(file, 400);
}

TEST(WalCheckpointerTest, RefusesADatabaseWithoutWal) {
    test_fs::TempDir dir;
    Db db = Db::open((dir.path() / "t.sqlite").string()).value();
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    auto checkpointer = WalCheckpointer::open(db, *test_work_pool());
    ASSERT_FALSE(checkpointer);
    // A new SQLite database file uses the rollback journal mode "delete" until told otherwise, and
    // the message names the mode found.
    EXPECT_EQ(checkpointer.error().message, "checkpointer: journal mode delete");
}

}  // namespace
}  // namespace velta::wal_checkpointer_test
