/*
 * Checks which identity rows count as current, which get dropped and which may be overwritten,
 * against a store in a temporary directory. The tests seed the files table through file(), write
 * identities through keep() or keep_identities, and read back through current() or plain SQL. An
 * identity carries the size and mtime of the file it was made for. The default values of 10 and 20
 * match what the tests pass to file(), so a different size is what makes a row stale.
 */
#include "tmdb/identities.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "run_task.hpp"
#include "temp_dir.hpp"

namespace velta::tmdb::identities_test {
namespace {

using test_io::run_task;

// GoogleTest builds a new fixture for each test, so no rows carry over. store_ is declared after
// dir_ and is therefore destroyed before it.
class IdentitiesTable : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "data");
        store_.emplace(Store::open(dir_.path() / "data").value());
    }

    // A files row as the scan writes it.
    void file(const std::string& id, std::int64_t size, std::int64_t mtime) {
        // A second call with the same id changes only size and mtime, which models a file edited
        // in place: file("b", 11, 20) after file("b", 10, 20) keeps id b.
        store_->with_connection([&](Db& db) {
            ASSERT_TRUE(
                db.run("INSERT INTO files (id, root, rel, size, mtime, reading, seen_at) "
                       "VALUES (?1, '/m', ?1, ?2, ?3, '{}', 0) ON CONFLICT (id) DO "
                       "UPDATE SET size = excluded.size, mtime = excluded.mtime",
                       id, size, mtime));
        });
    }

    // Without an id the result is not found, has tmdb_id 0 and leaves kind unset. With an id it is
    // a film, so a test that wants a series sets kind afterwards.
    static Identity identity(const std::string& file_id, IdentitySource source,
                             std::optional<std::uint64_t> id, std::int64_t size = 10,
                             std::int64_t mtime = 20) {
        Identity i;
        i.file_id = file_id;
        i.size = static_cast<std::uint64_t>(size);
        i.mtime = mtime;
        i.checked_at = 1000;
        i.source = source;
        i.found = id.has_value();
        i.tmdb_id = id.value_or(0);
        if (id)
            i.kind = WorkKind::movie;
        return i;
    }

    void keep(std::vector<Identity> list) {
        auto kept = run_task(keep_identities(*store_, std::move(list)));
        ASSERT_TRUE(kept) << kept.error().message;
    }

    std::vector<Identity> current() { return run_task(current_identities(*store_)).value(); }

    test_fs::TempDir dir_;
    std::optional<Store> store_;
};

TEST_F(IdentitiesTable, CurrentRowsDescribeTheFileAsItIsNow) {
    file("a", 10, 20);
    file("b", 10, 20);
    Identity tv = identity("b", IdentitySource::search, 1399);
    tv.kind = WorkKind::tv;
    keep({identity("a", IdentitySource::none, std::nullopt), tv});
    // The vectors compare in order, so a must come before b.
    EXPECT_EQ(current(),
              (std::vector<Identity>{identity("a", IdentitySource::none, std::nullopt), tv}));

    // A changed file has no current identity, though its row stays.
    file("b", 11, 20);
    EXPECT_EQ(current(),
              (std::vector<Identity>{identity("a", IdentitySource::none, std::nullopt)}));

    // A row of a source this program never writes is left out.
    store_->with_connection([](Db& db) {
        ASSERT_TRUE(db.run("UPDATE identities SET source = 'guess' WHERE file_id = 'a'"));
    });
    // b is still out because its size is 11 in files and 10 in its identity, so losing a empties
    // the list.
    EXPECT_TRUE(current().empty());
}

TEST_F(IdentitiesTable, ForgetGoneDropsRowsOfRemovedFiles) {
    file("a", 10, 20);
    file("b", 10, 20);
    keep({identity("a", IdentitySource::exact, 603), identity("b", IdentitySource::exact, 604)});
    store_->with_connection(
        [](Db& db) { ASSERT_TRUE(db.run("DELETE FROM files WHERE id = 'a'")); });
    ASSERT_TRUE(run_task(forget_gone(*store_)));
    // Reads the table itself, so a leftover row for a would show up whatever current() selects.
    auto left = store_->with_connection(
        [](Db& db) { return db.query_all<std::string>("SELECT file_id FROM identities").value(); });
    EXPECT_EQ(left, std::vector<std::string>{"b"});
}

TEST_F(IdentitiesTable, ManualIdentityIsReplacedOnlyByManualOrAChangedFile) {
    struct Row {
        IdentitySource incoming;
        std::int64_t incoming_size;  // the stored manual row has size 10
        IdentitySource stored_after;
        std::uint64_t id_after;
    };
    // Search with size 10 leaves manual 42 in place, while search with size 11 replaces it with 7.
    // Manual replaces manual even at the same size.
    const std::vector<Row> rows = {
        {IdentitySource::search, 10, IdentitySource::manual, 42},
        {IdentitySource::exact, 10, IdentitySource::manual, 42},
        {IdentitySource::none, 10, IdentitySource::manual, 42},
        {IdentitySource::manual, 10, IdentitySource::manual, 7},
        {IdentitySource::search, 11, IdentitySource::search, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(source_text(row.incoming)) + " size " +
                     std::to_string(row.incoming_size));
        file("f", 10, 20);
        // Puts the row back to manual 42 for each case. After the fourth case it holds manual 7,
        // so this reset relies on manual being able to replace manual.
        keep({identity("f", IdentitySource::manual, 42)});
        // 7 differs from the stored 42, so the id read back tells which of the two writes won.
        std::optional<std::uint64_t> id = 7;
        if (row.incoming == IdentitySource::none)
            id.reset();
        // The files row stays at size 10; in the last case only the incoming identity says 11.
        keep({identity("f", row.incoming, id, row.incoming_size)});
        using Stored = std::tuple<std::string, std::optional<std::int64_t>>;
        auto stored = store_->with_connection([](Db& db) {
            return db
                .query_one<Stored>("SELECT source, tmdb_id FROM identities WHERE file_id = 'f'")
                .value();
        });
        ASSERT_TRUE(stored);
        EXPECT_EQ(std::get<0>(*stored), source_text(row.stored_after));
        EXPECT_EQ(std::get<1>(*stored), static_cast<std::int64_t>(row.id_after));
    }
}

TEST_F(IdentitiesTable, AFailingBatchWritesNothing) {
    file("a", 10, 20);
    store_->with_connection([](Db& db) {
        // Rejects the second row of the batch only.
        ASSERT_TRUE(
            db.exec("CREATE TRIGGER no_b BEFORE INSERT ON identities WHEN "
                    "NEW.file_id = 'b' BEGIN SELECT RAISE(ABORT, 'no b'); END"));
    });
    // Calls keep_identities directly because keep() asserts success.
    auto kept = run_task(keep_identities(*store_, {identity("a", IdentitySource::exact, 1),
                                                   identity("b", IdentitySource::exact, 2)}));
    ASSERT_FALSE(kept);
    // The text raised by the trigger comes through behind the operation's own prefix.
    EXPECT_EQ(kept.error().message, "keep identities: no b");
    auto rows = store_->with_connection([](Db& db) {
        return db.query_one<std::int64_t>("SELECT COUNT(*) FROM identities").value();
    });
    // a comes first in the batch and the trigger lets it pass, so a count of 0 shows that its
    // insert was undone with b's.
    EXPECT_EQ(rows, 0);
}

}  // namespace
}  // namespace velta::tmdb::identities_test
