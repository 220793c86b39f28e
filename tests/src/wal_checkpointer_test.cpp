#include "wal_checkpointer.hpp"

#include "sqlite.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

namespace velta {
namespace {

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

TEST(WalCheckpointerTest, LogStartsOverWhileWritesGoOnAndNothingIsLost) {
    test_fs::TempDir dir;
    const auto file = dir.path() / "t.sqlite";
    {
        Db db = wal_db(file);
        auto checkpointer = WalCheckpointer::open(db, 100, 300).value();
        int frames = 0;
        sqlite3_wal_hook(db.handle(), &note_frames, &frames);
        int most = 0, previous = 0;
        bool started_over = false;
        for (int i = 0; i < 400; ++i) {
            auto done = with_transaction(db, [](Db& tx) -> Result<void> {
                auto r = tx.exec("INSERT INTO t (v) VALUES (randomblob(3000)), (randomblob(3000))");
                if (!r)
                    return fail(r.error());
                return {};
            });
            ASSERT_TRUE(done) << done.error().message;
            checkpointer->after_commit(db, frames);
            most = std::max(most, frames);
            started_over = started_over || frames < previous;
            previous = frames;
        }
        EXPECT_TRUE(started_over);
        EXPECT_GE(checkpointer->rounds(), 2u);
        EXPECT_GE(checkpointer->background_frames(), 200u);
        // The limit, plus the one transaction that went past it.
        EXPECT_LT(most, 310);
    }
    Db again = Db::open(file.string()).value();
    EXPECT_EQ(again.query_one<int64_t>("SELECT count(*) FROM t").value(), 800);
    EXPECT_EQ(again.query_one<std::string>("PRAGMA integrity_check").value(), "ok");
}

TEST(WalCheckpointerTest, RefusesADatabaseWithoutWal) {
    test_fs::TempDir dir;
    Db db = Db::open((dir.path() / "t.sqlite").string()).value();
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    auto checkpointer = WalCheckpointer::open(db);
    ASSERT_FALSE(checkpointer);
    EXPECT_EQ(checkpointer.error().message, "checkpointer: journal mode delete");
}

}  // namespace
}  // namespace velta
