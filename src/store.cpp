/*
 * Opens the SQLite database behind a Store and carries jobs to it from coroutines. Opening runs in
 * a fixed order: busy timeout, WAL mode, schema, column upgrades, signing key, and the first
 * failure ends it. Later steps build on earlier ones: the upgrades alter tables the schema has
 * just ensured, and the key lives in the secrets table. Afterwards run_erased takes the shared
 * connection's mutex on the blocking pool, so jobs from several coroutines reach SQLite one at a
 * time.
 */
#include "store.hpp"
#include "runtime.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace velta {

namespace {

// Every statement is idempotent, so the batch runs on every open. The version
// column of probes is added by the migration, on new databases too.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS files (
 id TEXT PRIMARY KEY,
 root TEXT NOT NULL,
 rel TEXT NOT NULL,
 size INTEGER NOT NULL,
 mtime INTEGER NOT NULL,
 reading TEXT NOT NULL,
 seen_at INTEGER NOT NULL,
 first_seen_at INTEGER NOT NULL DEFAULT 0,
 UNIQUE (root, rel)
);
CREATE TABLE IF NOT EXISTS probes (
 id TEXT PRIMARY KEY,
 size INTEGER NOT NULL,
 mtime INTEGER NOT NULL,
 info TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS probe_failures (
 id TEXT PRIMARY KEY,
 size INTEGER NOT NULL,
 mtime INTEGER NOT NULL,
 count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sidecars (
 file_id TEXT NOT NULL,
 n INTEGER NOT NULL,
 rel TEXT NOT NULL,
 size INTEGER NOT NULL,
 mtime INTEGER NOT NULL,
 kind TEXT NOT NULL,
 lang TEXT,
 forced INTEGER NOT NULL,
 sdh INTEGER NOT NULL,
 PRIMARY KEY (file_id, n)
);
CREATE TABLE IF NOT EXISTS codes (
 device_code TEXT PRIMARY KEY,
 user_code TEXT NOT NULL UNIQUE,
 label TEXT,
 device_key_hash TEXT,
 created_at INTEGER NOT NULL,
 expires_at INTEGER NOT NULL,
 approved_at INTEGER,
 spent_at INTEGER
);
CREATE TABLE IF NOT EXISTS devices (
 id TEXT PRIMARY KEY,
 label TEXT,
 token_hash TEXT NOT NULL UNIQUE,
 created_at INTEGER NOT NULL,
 last_seen INTEGER,
 device_key_hash TEXT,
 sync_token_id TEXT
);
CREATE TABLE IF NOT EXISTS sync_tokens (
 id TEXT PRIMARY KEY,
 token_hash TEXT NOT NULL UNIQUE,
 parent_device_id TEXT NOT NULL,
 created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_tokens_parent ON sync_tokens(parent_device_id);
CREATE TABLE IF NOT EXISTS secrets (
 name TEXT PRIMARY KEY,
 value BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS owner_password (
 id INTEGER PRIMARY KEY CHECK (id = 1),
 hash BLOB NOT NULL,
 salt BLOB NOT NULL,
 n INTEGER NOT NULL,
 r INTEGER NOT NULL,
 p INTEGER NOT NULL,
 key_len INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS owner_sessions (
 hash TEXT PRIMARY KEY,
 created_at INTEGER NOT NULL,
 last_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS identities (
 file_id TEXT PRIMARY KEY,
 size INTEGER NOT NULL,
 mtime INTEGER NOT NULL,
 kind TEXT,
 tmdb_id INTEGER,
 source TEXT NOT NULL,
 checked_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS media_roots (
 path TEXT PRIMARY KEY,
 added_at INTEGER NOT NULL
);
)sql";

// Text columns added to tables of older databases, in the order they are added.
struct AddedColumn {
    // Both names are pasted into SQL text, since SQLite binds values but not identifiers, so only
    // names fixed in the code belong here.
    std::string_view table;
    std::string_view column;
};
constexpr AddedColumn kAddedTextColumns[] = {
    {"devices", "device_key_hash"},
    {"devices", "sync_token_id"},
    {"codes", "device_key_hash"},
};

// Reads the table_info rows, one per column, until a name matches exactly. A table that does not
// exist yields no rows and so gives false, not an error.
Result<bool> has_column(Db& db, std::string_view table, std::string_view column) {
    auto stmt = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
    if (!stmt)
        return fail(stmt.error());
    for (;;) {
        auto row = stmt->step();
        if (!row)
            return fail(row.error());
        if (!*row)
            return false;
        if (stmt->column_text(1) == column)
            return true;  // columns: cid, name, type, ...
    }
}

// Adds the column with `sql` when `table` lacks it; errors get `what` before them.
Result<void> migrate(Db& db, std::string_view table, std::string_view column,
                     std::string_view sql) {
    const std::string what = "migrate " + std::string(table) + "." + std::string(column);
    auto present = has_column(db, table, column);
    if (!present)
        return fail(present.error().context(what));
    // The column's presence is the only sign that an upgrade ran, so whatever else `sql` does must
    // commit together with its ALTER TABLE.
    if (*present)
        return {};
    // One transaction, so an interrupted upgrade is redone on the next open.
    auto done = with_transaction(db, [&](Db& d) { return d.exec(sql); });
    if (!done)
        return fail(done.error().context(what));
    return {};
}

// Stops at the first failure. Upgrades done before it stay applied, as each has its own
// transaction, and the next open skips them through has_column.
Result<void> migrate_all(Db& db) {
    if (auto r = migrate(db, "probes", "version",
                         "ALTER TABLE probes ADD COLUMN version INTEGER NOT NULL DEFAULT 1;");
        !r) {
        return r;
    }
    // In an older database the known files take seen_at as their first sighting: a row with
    // seen_at 1700 gets first_seen_at 1700, not the default 0. A new database has the column from
    // the schema, so the UPDATE is skipped there.
    if (auto r = migrate(db, "files", "first_seen_at",
                         "ALTER TABLE files ADD COLUMN first_seen_at INTEGER NOT NULL DEFAULT 0; "
                         "UPDATE files SET first_seen_at = seen_at;");
        !r) {
        return r;
    }
    // These columns have no default and allow NULL, so rows written before the upgrade read as
    // NULL in them.
    for (const auto& added : kAddedTextColumns) {
        const std::string sql = "ALTER TABLE " + std::string(added.table) + " ADD COLUMN " +
                                std::string(added.column) + " TEXT;";
        if (auto r = migrate(db, added.table, added.column, sql); !r)
            return r;
    }
    return {};
}

// Keeps three outcomes apart: an error, an empty optional when no key is stored yet, and the key.
// Only the empty case lets load_signing_key create one.
Result<std::optional<Store::SigningKey>> stored_signing_key(Db& db) {
    auto value = db.query_one<std::vector<unsigned char>>(
        "SELECT value FROM secrets WHERE name = ?1", std::string_view("signing"));
    if (!value)
        return fail(value.error());
    if (!*value)
        return std::optional<Store::SigningKey>();
    Store::SigningKey key{};
    // The check keeps the copy inside the 32-byte array and refuses a shorter value, which would
    // otherwise leave zero bytes at the end of the key.
    if ((*value)->size() != key.size()) {
        return fail("stored signing key has " + std::to_string((*value)->size()) +
                    " bytes, not 32");
    }
    std::copy((*value)->begin(), (*value)->end(), key.begin());
    return std::optional<Store::SigningKey>(key);
}

// The stored key, or a new random one; a key written first by a concurrent
// opener wins over ours.
Result<Store::SigningKey> load_signing_key(Db& db) {
    auto existing = stored_signing_key(db);
    if (!existing)
        return fail(existing.error().context("signing key"));
    if (*existing)
        return **existing;

    Store::SigningKey fresh{};
    // RAND_bytes returns 1 only on success; after any other result `fresh` must not be stored as a
    // key.
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
        return fail("csprng failed");
    }
    // When two openers both found no key, the second INSERT meets the primary key on name and is
    // ignored instead of failing.
    auto inserted = db.run("INSERT OR IGNORE INTO secrets (name, value) VALUES (?1, ?2)",
                           std::string_view("signing"), fresh);
    if (!inserted)
        return fail(inserted.error().context("signing key"));

    // The key is read back because an ignored INSERT means `fresh` is not the one in the database,
    // and signatures made with it would not match those of the other opener.
    auto stored = stored_signing_key(db);
    if (!stored)
        return fail(stored.error().context("signing key"));
    if (!*stored)
        return fail("signing key: not stored");
    return **stored;
}

// Reads the mode the PRAGMA answers: SQLite reports the mode in force, which
// stays the old one when WAL cannot be used (a read-only file, for instance).
Result<void> enable_wal(Db& db) {
    auto mode = db.query_one<std::string>("PRAGMA journal_mode = WAL;");
    if (!mode)
        return fail(mode.error().context("journal_mode"));
    const std::string got = mode->value_or("no result");
    if (got != "wal")
        return fail("journal_mode: " + got);
    // In WAL mode NORMAL cannot corrupt the database; it skips the sync at
    // every commit, which made a first scan of a large library several times slower.
    if (auto sync = db.exec("PRAGMA synchronous = NORMAL;"); !sync)
        return fail(sync.error().context("synchronous"));
    return {};
}

}  // namespace

Result<Store> Store::open(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = data_dir / "home.sqlite";
    auto opened = Db::open(file.string());
    if (!opened)
        return fail(opened.error().context("open " + file.string()));
    Db db = std::move(*opened);

    // Comes before the statements that may need a lock, so they can wait up to 5000 ms for another
    // connection rather than fail at once.
    if (auto r = db.busy_timeout(5000); !r)
        return fail(r.error().context("busy_timeout"));
    if (auto r = enable_wal(db); !r)
        return fail(r.error());
    if (auto r = db.exec(kSchema); !r)
        return fail(r.error().context("schema"));
    if (auto r = migrate_all(db); !r)
        return fail(r.error());
    auto key = load_signing_key(db);
    if (!key)
        return fail(key.error());

    // The mutex makes a Connection immovable, so it is built in place behind the pointer that all
    // copies of the Store then share.
    return Store(std::make_shared<detail::Connection>(std::move(db)),
                 std::make_shared<const SigningKey>(*key));
}

Task<Result<void>> Store::run_erased(ErasedJob job) const {
    // The lock is taken inside the pool job, so waiting for it blocks a pool thread and not the
    // coroutine's caller. The captured pointer keeps the connection alive until the job is done. A
    // job must not use with_connection on the same Store: the mutex is not recursive.
    auto locked = [conn = conn_, job = std::move(job)]() -> Result<void> {
        const std::lock_guard lock(conn->mutex);
        return job(conn->db);
    };
    try {
        co_return co_await velta::run_blocking(std::move(locked));
    } catch (const std::exception& e) {
        co_return fail("db task failed: " + std::string(e.what()));
    } catch (...) {
        co_return fail(std::string("db task failed: unknown exception"));
    }
}

Task<Result<bool>> Store::has_owner_password() const {
    // The task can be returned without awaiting it here, because run_blocking moves this job into
    // it together with a copy of the Store.
    auto query = [](Db& db) -> Result<bool> {
        // The schema's CHECK (id = 1) allows one row at most. A missing row is an empty optional
        // and gives false, while a failed query stays an error.
        auto row = db.query_one<std::int64_t>("SELECT 1 FROM owner_password WHERE id = 1 LIMIT 1");
        if (!row)
            return fail(row.error());
        return row->has_value();
    };
    return run_blocking(query);
}

}  // namespace velta
