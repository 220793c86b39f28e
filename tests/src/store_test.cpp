/*
 * Tests the SQLite layer from the bottom up to the store that the program shares. The first group
 * opens data folders that are new, old, already open or broken, and looks at the resulting schema,
 * the signing key and the error texts. The second hands jobs to the coroutine interface and
 * follows who owns the job and how values, errors and exceptions come back. The last group works
 * on a bare connection, for transactions and for the way values are bound and read. Each test uses
 * its own temporary folder, so no database is shared between them.
 */
#include "store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "run_task.hpp"

#include "temp_dir.hpp"

namespace velta::store_test {
namespace {

namespace fs = std::filesystem;

using test_io::run_task;

// Temporary folders named after this test file.
class TempDir : public test_fs::TempDir {
  public:
    TempDir() : test_fs::TempDir("velta-store") {}
};

// Throws instead of using ASSERT, which works only in functions returning void; GoogleTest reports
// the exception with its message as a failure of the test.
Store open_ok(const fs::path& dir) {
    auto store = Store::open(dir);
    if (!store)
        throw std::runtime_error(store.error().message);
    return std::move(*store);
}

Db open_db(const fs::path& file) {
    auto db = Db::open(file.string());
    if (!db)
        throw std::runtime_error(db.error().message);
    return std::move(*db);
}

// Drives the schema comparison, where each name must also have an entry in the expected map, since
// a missing one makes at() throw.
const std::vector<std::string> kTables = {
    "files",   "probes",         "sidecars",       "codes",      "devices",    "sync_tokens",
    "secrets", "owner_password", "owner_sessions", "identities", "media_roots"};

using ColumnInfo = std::tuple<std::string, std::string, std::int64_t, std::optional<std::string>,
                              std::int64_t>;  // name, type, notnull, default, pk

std::vector<ColumnInfo> columns_of(Db& db, const std::string& table) {
    auto rows = db.query_all<ColumnInfo>(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table);
    if (!rows)
        throw std::runtime_error(rows.error().message);
    return *rows;
}

// Keeps the table's own column order, which the check of a fresh database relies on.
std::vector<std::string> names_of(const std::vector<ColumnInfo>& cols) {
    std::vector<std::string> names;
    for (const auto& c : cols)
        names.push_back(std::get<0>(c));
    return names;
}

// The tables of a database from before the added columns.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE files (id TEXT PRIMARY KEY, root TEXT NOT NULL, rel TEXT NOT NULL,
 size INTEGER NOT NULL, mtime INTEGER NOT NULL, reading TEXT NOT NULL, seen_at INTEGER NOT NULL,
 UNIQUE (root, rel));
CREATE TABLE probes (id TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime INTEGER NOT NULL,
 info TEXT NOT NULL);
CREATE TABLE codes (device_code TEXT PRIMARY KEY, user_code TEXT NOT NULL UNIQUE, label TEXT,
 created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, approved_at INTEGER, spent_at INTEGER);
CREATE TABLE devices (id TEXT PRIMARY KEY, label TEXT, token_hash TEXT NOT NULL UNIQUE,
 created_at INTEGER NOT NULL, last_seen INTEGER);
INSERT INTO files VALUES ('a1', '/m', 'A.mkv', 10, 1, '{}', 1700000000111);
INSERT INTO files VALUES ('b2', '/m', 'B.mkv', 20, 2, '{}', 1700000000222);
INSERT INTO probes VALUES ('a1', 10, 1, '{}');
INSERT INTO codes VALUES ('dc', 'ABCD-EFGH', 'tv', 1, 2, NULL, NULL);
INSERT INTO devices VALUES ('d1', 'tv', 'th', 1, NULL);
)sql";

TEST(StoreOpen, FreshAndUpgradedDatabasesHaveTheSameColumns) {
    TempDir fresh_dir, old_dir;
    {
        // The inner block closes this connection before the store opens the same file, so the
        // upgrade meets a database nobody else is using.
        Db old = open_db(old_dir.path() / "home.sqlite");
        ASSERT_TRUE(old.exec(kOldSchema));
    }
    Store fresh = open_ok(fresh_dir.path());
    // Opening has two jobs here: adding columns to the four old tables, for example version to
    // probes, and creating the tables the old schema lacks, such as sidecars.
    Store upgraded = open_ok(old_dir.path());

    // The order is checked for the fresh database only. In codes, device_key_hash stands fourth
    // here, but an upgrade can only append it.
    const std::map<std::string, std::vector<std::string>> expected_fresh = {
        {"files", {"id", "root", "rel", "size", "mtime", "reading", "seen_at", "first_seen_at"}},
        {"probes", {"id", "size", "mtime", "info", "version"}},
        {"sidecars", {"file_id", "n", "rel", "size", "mtime", "kind", "lang", "forced", "sdh"}},
        {"codes",
         {"device_code", "user_code", "label", "device_key_hash", "created_at", "expires_at",
          "approved_at", "spent_at"}},
        {"devices",
         {"id", "label", "token_hash", "created_at", "last_seen", "device_key_hash",
          "sync_token_id"}},
        {"sync_tokens", {"id", "token_hash", "parent_device_id", "created_at"}},
        {"secrets", {"name", "value"}},
        {"owner_password", {"id", "hash", "salt", "n", "r", "p", "key_len"}},
        {"owner_sessions", {"hash", "created_at", "last_seen"}},
        {"identities", {"file_id", "size", "mtime", "kind", "tmdb_id", "source", "checked_at"}},
        {"media_roots", {"path", "added_at"}},
    };

    for (const auto& table : kTables) {
        SCOPED_TRACE(table);
        auto a = fresh.with_connection([&](Db& db) { return columns_of(db, table); });
        auto b = upgraded.with_connection([&](Db& db) { return columns_of(db, table); });
        EXPECT_EQ(names_of(a), expected_fresh.at(table));
        // An added column lands at the end of its table, so compare by name.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }

    // An upgrade fills first_seen_at from the row's seen_at: a1 keeps 1700000000111 and b2
    // 1700000000222. Old probe rows come out as version 1.
    upgraded.with_connection([](Db& db) {
        auto files = db.query_all<std::tuple<std::string, std::int64_t>>(
            "SELECT id, first_seen_at FROM files ORDER BY id");
        ASSERT_TRUE(files);
        const std::vector<std::tuple<std::string, std::int64_t>> want = {{"a1", 1700000000111},
                                                                         {"b2", 1700000000222}};
        EXPECT_EQ(*files, want);
        EXPECT_EQ(db.query_one<std::int64_t>("SELECT version FROM probes WHERE id = 'a1'").value(),
                  1);
        // Rows that existed before keep their values; the new columns are NULL.
        auto device = db.query_one<std::tuple<std::string, std::optional<std::string>>>(
            "SELECT token_hash, sync_token_id FROM devices WHERE id = 'd1'");
        ASSERT_TRUE(device);
        // Two steps of unwrapping: the first star opens the Result, the second the optional that
        // says whether a row was found.
        EXPECT_EQ(**device, std::make_tuple(std::string("th"), std::optional<std::string>()));
    });

    auto mode = upgraded.with_connection(
        [](Db& db) { return db.query_one<std::string>("PRAGMA journal_mode"); });
    EXPECT_EQ(mode.value(), "wal");
}

// The first open writes the key, and each later one must read that row back. A fresh key per open
// would make the stores disagree about anything signed earlier.
TEST(StoreOpen, SigningKeyIsCreatedOnceAndKeptAcrossOpens) {
    TempDir dir, other;
    std::vector<unsigned char> stored_key;
    {
        Store first = open_ok(dir.path());
        // Two stores on one folder at the same time must agree, so the second has to take the
        // stored key and not replace it.
        Store second = open_ok(dir.path());  // while the first is still open
        EXPECT_EQ(first.signing_key(), second.signing_key());
        // A different folder gets a different key, which rules out a constant built into the
        // program.
        EXPECT_NE(first.signing_key(), open_ok(other.path()).signing_key());

        auto stored = first.with_connection([](Db& db) {
            return db.query_all<std::vector<unsigned char>>("SELECT value FROM secrets");
        });
        ASSERT_TRUE(stored);
        // The query reads the whole table, so a second open that added its own row would show here
        // as two.
        ASSERT_EQ(stored->size(), 1u);
        stored_key = stored->front();
        const auto& key = first.signing_key();
        EXPECT_EQ(stored_key, std::vector<unsigned char>(key.begin(), key.end()));
    }
    // The stores of the inner block are gone by now, so the key can come only from the file; the
    // copy made above is what it is held against.
    Store reopened = open_ok(dir.path());
    const auto& key = reopened.signing_key();
    EXPECT_EQ(std::vector<unsigned char>(key.begin(), key.end()), stored_key);
}

// The prefix of each message tells which step failed, and the rest is SQLite's own text.
TEST(StoreOpen, FailuresNameTheStep) {
    TempDir dir;
    const fs::path not_a_folder = dir.path() / "plain-file";
    std::ofstream(not_a_folder) << "x";
    const fs::path corrupt = dir.path() / "corrupt";
    fs::create_directory(corrupt);
    // SQLite reads the file's header only when the first statement needs it. Opening this garbage
    // therefore succeeds, and the error appears one step later, at journal_mode.
    std::ofstream(corrupt / "home.sqlite") << std::string(8192, 'g');

    struct Case {
        fs::path data_dir;
        std::string message;
    };
    const Case cases[] = {
        {not_a_folder,
         "open " + (not_a_folder / "home.sqlite").string() + ": unable to open database file"},
        {dir.path() / "missing", "open " + (dir.path() / "missing" / "home.sqlite").string() +
                                     ": unable to open database file"},
        {corrupt, "journal_mode: file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir.string());
        auto store = Store::open(c.data_dir);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message, c.message);
    }
}

// The way callers write it: awaited inside a coroutine, a named job capturing
// by reference.
Task<Result<std::vector<std::string>>> roots_added_by_coroutine(Store store) {
    // Lives in the coroutine's frame, so the jobs below may refer to it across each suspension.
    const std::string root = "/media/Фильмы";
    auto add = [&](Db& db) {
        return db.run("INSERT INTO media_roots (path, added_at) VALUES (?1, ?2)", root, 7);
    };
    auto added = co_await store.run_blocking(add);
    if (!added)
        co_return fail(added.error());
    auto list = [&](Db& db) {
        // Filters on the 7 written above, so rows that others added with a different time, such as
        // the "/m" row with 5, stay out of the result.
        return db.query_all<std::string>("SELECT path FROM media_roots WHERE added_at = ?1", 7);
    };
    co_return co_await store.run_blocking(list);
}

// A job that owns what it needs, so being moved from shows.
struct CountingJob {
    // Shared so that a weak pointer can watch how long the job lives; after a move this member is
    // null, which the test looks for.
    std::shared_ptr<std::string> table;
    // Makes the type impossible to copy, so run_blocking compiles with it only if it moves the
    // job.
    std::unique_ptr<int> move_only = std::make_unique<int>(1);
    Result<std::int64_t> operator()(Db& db) const {
        auto n = db.query_one<std::int64_t>("SELECT count(*) FROM " + *table);
        if (!n)
            return fail(n.error());
        // On an empty table this gives 0 + 1 = 1. The added one is read through the moved pointer,
        // so the result also shows that the pointer arrived with the job.
        return n->value_or(-1) + *move_only;
    }
};

// Only a named, non-const job is accepted: a temporary (the lambda written
// inline inside a co_await) is refused at compile time.
template <class Job>
concept Accepted = requires(const Store& store, Job&& job) {
    // Forwarding keeps the kind of argument: CountingJob& is tried as a named object, while the
    // plain type and && are tried as temporaries.
    store.run_blocking(std::forward<Job>(job));
};
static_assert(Accepted<CountingJob&>);
static_assert(!Accepted<CountingJob>);
static_assert(!Accepted<CountingJob&&>);
// Needs its own check because a const temporary can bind to a deduced T&, with T taken as const,
// and so slip past a signature that stops ordinary temporaries.
static_assert(!Accepted<const CountingJob&&>);

TEST(StoreRunBlocking, ConsumesTheJobWhichTheTaskOwns) {
    TempDir dir;
    Store store = open_ok(dir.path());
    asio::io_context io;
    // Declared outside the block below, so the task outlives the job it was made from.
    std::optional<Task<Result<std::int64_t>>> task;
    std::weak_ptr<std::string> table;
    {
        CountingJob job{std::make_shared<std::string>("media_roots")};
        table = job.table;
        task.emplace(store.run_blocking(job));
        // The job is moved out during the call itself, before anything awaits the task. A named
        // job is therefore spent after one use.
        EXPECT_EQ(job.table, nullptr);
        EXPECT_EQ(job.move_only, nullptr);
    }
    // The caller's job is gone; the task still runs its own.
    EXPECT_FALSE(table.expired());
    // The table is still empty, so the count of 0 plus the job's own 1 gives 1.
    EXPECT_EQ(run_task(io, std::move(*task)).value(), 1);
    task.reset();
    // With the task gone nothing may hold the job any longer; a surviving reference would mean
    // that it leaked into the store or its worker.
    EXPECT_TRUE(table.expired());
}

TEST(StoreRunBlocking, ReturnsValuesAndErrorTexts) {
    TempDir dir;
    Store store = open_ok(dir.path());
    asio::io_context io;

    auto missing_table = [](Db& db) -> Result<std::int64_t> {
        auto n = db.query_one<std::int64_t>("SELECT count(*) FROM nope");
        if (!n)
            return fail(n.error());
        return n->value_or(0);
    };
    // An error returned by the job passes through unchanged, without a prefix.
    auto bad = run_task(io, store.run_blocking(missing_table));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "no such table: nope");

    auto throws = [](Db&) -> Result<void> { throw std::runtime_error("boom"); };
    auto thrown = run_task(io, store.run_blocking(throws));
    ASSERT_FALSE(thrown);
    // An exception is caught on the way and becomes an error with a prefix, so awaiting code has a
    // single path for failures.
    EXPECT_EQ(thrown.error().message, "db task failed: boom");

    // A plain value is wrapped, and nothing at all is a Result<void>; the
    // connection still works after the failures.
    auto insert = [](Db& db) {
        return db.run("INSERT INTO media_roots (path, added_at) VALUES (?1, ?2)", "/m", 5).value();
    };
    auto plain = run_task(io, store.run_blocking(insert));
    EXPECT_EQ(plain.value(), 1);
    int seen = 0;
    // Reports through a captured variable because a job that returns nothing has no other way to
    // hand back a value.
    auto nothing = [&seen](Db& db) {
        seen = static_cast<int>(
            db.query_one<std::int64_t>("SELECT count(*) FROM media_roots")->value_or(-1));
    };
    Result<void> none = run_task(io, store.run_blocking(nothing));
    EXPECT_TRUE(none);
    // The single row is the "/m" inserted just before; neither failed job left anything behind.
    EXPECT_EQ(seen, 1);

    EXPECT_EQ(run_task(io, roots_added_by_coroutine(store)).value(),
              std::vector<std::string>{"/media/Фильмы"});

    EXPECT_EQ(run_task(io, store.has_owner_password()).value(), false);
    // The same question is asked before and after this insert, on the same store, so the answer
    // must come from the table each time and not from a remembered value.
    store.with_connection([](Db& db) {
        const std::vector<unsigned char> bytes = {1, 2};
        ASSERT_TRUE(
            db.run("INSERT INTO owner_password (id, hash, salt, n, r, p, key_len) "
                   "VALUES (1, ?1, ?2, 32768, 8, 1, 32)",
                   bytes, bytes));
    });
    EXPECT_EQ(run_task(io, store.has_owner_password()).value(), true);
}

TEST(Transaction, CommitsOnSuccessAndRollsBackOnErrorOrThrow) {
    TempDir dir;
    Db db = open_db(dir.path() / "t.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
    // Runs on the connection under test, which sees its own uncommitted rows, so a 0 means the
    // insert was really undone. The in_transaction checks add that no transaction was left open.
    auto count = [&] { return db.query_one<std::int64_t>("SELECT count(*) FROM t")->value(); };
    auto insert = [](Db& d, int v) { return d.run("INSERT INTO t VALUES (?1)", v); };

    auto failed = with_transaction(db, [&](Db& d) -> Result<int> {
        if (auto r = insert(d, 1); !r)
            return fail(r.error());
        // The insert before this succeeded, so the returned error alone must cause the rollback.
        return fail("stop");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "stop");
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(db.in_transaction());

    // The exception reaches the caller as it is, after the rollback; unlike run_blocking, this
    // function does not turn it into an error value.
    EXPECT_THROW(with_transaction(db,
                                  [&](Db& d) -> Result<void> {
                                      (void)insert(d, 2);
                                      throw std::runtime_error("thrown");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(db.in_transaction());

    auto ok = with_transaction(db, [&](Db& d) -> Result<int> {
        if (auto r = insert(d, 3); !r)
            return fail(r.error());
        if (auto r = insert(d, 4); !r)
            return fail(r.error());
        return 7;
    });
    // The body's value comes back only with a successful commit, and the 7 is unrelated to the two
    // rows counted next.
    EXPECT_EQ(ok.value(), 7);
    EXPECT_EQ(count(), 2);

    // A failing statement inside the body is SQLite's message, and nothing stays.
    auto bad = with_transaction(db, [&](Db& d) -> Result<void> {
        if (auto r = insert(d, 5); !r)
            return fail(r.error());
        return d.exec("INSERT INTO missing VALUES (1)");
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "no such table: missing");
    // Still the rows 3 and 4: the insert of 5 worked but was undone together with the failing
    // statement.
    EXPECT_EQ(count(), 2);
}

TEST(Sqlite, ValuesRoundTripThroughBindAndColumns) {
    TempDir dir;
    Db db = open_db(dir.path() / "v.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE v (i INTEGER, t TEXT, b BLOB, o TEXT)"));
    auto ins = db.prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins);

    using Row = std::tuple<std::int64_t, std::string, std::vector<unsigned char>,
                           std::optional<std::string>>;
    // The rows sit on the edges: the smallest and largest 64-bit integers, text with a nul inside,
    // text beyond ASCII, a blob with zero bytes and an empty one. The last column tells a missing
    // value from an empty text.
    const std::vector<Row> rows = {
        {INT64_MIN, std::string("a\0b", 3), {0x00, 0xff, 0x00}, "x"},
        {INT64_MAX, "Ёлка 🎄", {}, std::nullopt},
        {0, "", {0x01}, ""},
    };
    for (const auto& [i, t, b, o] : rows) {
        // One prepared statement serves all three rows, so each run must leave it reset and ready
        // for new values.
        ASSERT_TRUE(ins->run(i, t, b, o));
    }
    // Ordered by rowid, which follows the order of insertion here, so the result can be compared
    // with the list directly.
    auto back = db.query_all<Row>("SELECT i, t, b, o FROM v ORDER BY rowid");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, rows);

    // Empty text and blobs are values, not NULL.
    EXPECT_EQ(
        db.query_one<std::int64_t>("SELECT count(*) FROM v WHERE b IS NULL OR t IS NULL")->value(),
        0);
    // Only the second row has no value in that column; the empty text in the third must not be
    // counted.
    EXPECT_EQ(db.query_one<std::int64_t>("SELECT count(*) FROM v WHERE o IS NULL")->value(), 1);

    auto range = db.prepare("SELECT ?1");
    ASSERT_TRUE(range);
    // The statement has one parameter and gets two values, so binding the second fails. Surplus
    // arguments are an error and are not dropped.
    auto bound = range->bind_all(1, 2);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message, "column index out of range");

    // Finding no row is a success holding an empty optional, which callers must keep apart from a
    // failed query.
    EXPECT_EQ(db.query_one<std::int64_t>("SELECT 1 WHERE 0").value(), std::nullopt);
    auto syntax = db.exec("CREATE TABLE");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().message, "incomplete input");
}

}  // namespace
}  // namespace velta::store_test
