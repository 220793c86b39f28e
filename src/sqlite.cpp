/*
 * Carries the wrapper's calls to the SQLite C API and turns result codes into Result values. A Db
 * owns the connection and hands out Statements, each owning one prepared statement; a query goes
 * through prepare, bind, step and then the column readers, and reset() readies the statement for
 * another round. Error text is kept by the connection rather than the statement, so the Statement
 * methods reach back to it for messages and change counts. A later call on the same connection can
 * replace that text, so it is copied out right after the failure.
 */
#include "sqlite.hpp"

#include <sqlite3.h>

#include <limits>

namespace velta {

namespace {

constexpr int kDefaultOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// SQLite's message for a failed call on db; the generic text of rc when the
// connection has none (out of memory before a handle existed).
std::string message_of(sqlite3* db, int rc) {
    if (db != nullptr)
        return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

}  // namespace

namespace detail {

void CloseDb::operator()(sqlite3* db) const noexcept {
    // The v2 close puts off freeing the connection while statements are still unfinalized; plain
    // sqlite3_close would refuse with SQLITE_BUSY and leave it open.
    sqlite3_close_v2(db);
}

void FinalizeStmt::operator()(sqlite3_stmt* stmt) const noexcept {
    sqlite3_finalize(stmt);
}

void rollback(Db& db) noexcept {
    // Some failures, such as a full disk, can make SQLite roll back by itself, and a second
    // ROLLBACK would then fail and replace the connection's error text.
    if (db.in_transaction())
        (void)sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace detail

// ---- Statement ----

Result<void> Statement::check_bind(int rc) const {
    if (rc == SQLITE_OK)
        return {};
    return fail(message_of(sqlite3_db_handle(stmt_.get()), rc));
}

Result<void> Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<void> Statement::bind(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
    // A non-null pointer even for empty text, so the value is '' and not NULL.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the caller's buffer may be
    // gone by the time step() runs.
    return check_bind(
        sqlite3_bind_text64(stmt_.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const unsigned char> bytes) {
    // sqlite3_bind_blob with a null pointer binds NULL; an empty blob needs zeroblob.
    if (bytes.empty())
        return check_bind(sqlite3_bind_zeroblob(stmt_.get(), index, 0));
    return check_bind(
        sqlite3_bind_blob64(stmt_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
    return check_bind(sqlite3_bind_null(stmt_.get(), index));
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return fail(message_of(sqlite3_db_handle(stmt_.get()), rc));
}

void Statement::reset() noexcept {
    // The return code only repeats the failure of the last step(), which was already reported
    // there.
    sqlite3_reset(stmt_.get());
    // A reset alone keeps the old bindings; clearing them makes a parameter that is not bound
    // again NULL instead of the previous row's value.
    sqlite3_clear_bindings(stmt_.get());
}

std::int64_t Statement::column_int64(int col) const {
    return sqlite3_column_int64(stmt_.get(), col);
}

double Statement::column_double(int col) const {
    return sqlite3_column_double(stmt_.get(), col);
}

std::string Statement::column_text(int col) const {
    // Text first, then its length: the order SQLite documents for conversions.
    const auto* text = sqlite3_column_text(stmt_.get(), col);
    const int size = sqlite3_column_bytes(stmt_.get(), col);
    // NULL and '' both come out as an empty string; is_null() tells them apart. Taking the length
    // from SQLite keeps text with embedded NULs whole.
    if (text == nullptr || size <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<unsigned char> Statement::column_blob(int col) const {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_.get(), col));
    const int size = sqlite3_column_bytes(stmt_.get(), col);
    if (data == nullptr || size <= 0)
        return {};
    return std::vector<unsigned char>(data, data + size);
}

bool Statement::is_null(int col) const {
    // Ask this before reading the column, as column() does for std::optional: once a read has
    // converted the value, SQLite leaves the reported type undefined.
    return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_.get());
}

std::int64_t Statement::changes() const {
    // Only INSERT, UPDATE and DELETE set this count; after a SELECT it still holds the number from
    // an earlier statement.
    return sqlite3_changes64(sqlite3_db_handle(stmt_.get()));
}

std::string Statement::last_error() const {
    return sqlite3_errmsg(sqlite3_db_handle(stmt_.get()));
}

// ---- Db ----

Result<Db> Db::open(const std::string& path) {
    return open(path, kDefaultOpenFlags);
}

Result<Db> Db::open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // The handle exists (and must be closed) even when the open failed.
    Db db(raw);
    // raw is still valid here, since db closes it only after the message has been copied.
    if (rc != SQLITE_OK)
        return fail(message_of(raw, rc));
    return db;
}

Result<void> Db::busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_.get(), milliseconds);
    if (rc != SQLITE_OK)
        return fail(message_of(db_.get(), rc));
    return {};
}

Result<void> Db::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise. The batch stops
    // at its first error, and outside a transaction the statements before it stay in effect.
    const std::string text(sql);
    char* raw_msg = nullptr;
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &raw_msg);
    // SQLite allocates the message, so it must go back through sqlite3_free on every return path.
    std::unique_ptr<char, decltype(&sqlite3_free)> msg(raw_msg, &sqlite3_free);
    if (rc == SQLITE_OK)
        return {};
    if (msg)
        return fail(std::string(msg.get()));
    return fail(message_of(db_.get(), rc));
}

Result<Statement> Db::prepare(std::string_view sql) {
    // A length past int would turn negative in the cast below, for example 3,000,000,000 into
    // -1,294,967,296, and SQLite reads a negative length as "up to the first NUL".
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(std::string(sqlite3_errstr(SQLITE_TOOBIG)));
    }
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement stmt(raw);
    if (rc != SQLITE_OK)
        return fail(message_of(db_.get(), rc));
    // Only blanks or comments: SQLite succeeds without a statement.
    if (raw == nullptr)
        return fail(std::string("empty statement"));
    return stmt;
}

std::int64_t Db::changes() const {
    return sqlite3_changes64(db_.get());
}

std::int64_t Db::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_.get());
}

std::string Db::last_error() const {
    return sqlite3_errmsg(db_.get());
}

bool Db::in_transaction() const {
    // Autocommit is off from BEGIN until COMMIT or ROLLBACK, and comes back on when SQLite itself
    // ends the transaction after an error.
    return sqlite3_get_autocommit(db_.get()) == 0;
}

}  // namespace velta
