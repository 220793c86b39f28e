// A thin RAII layer over the SQLite C API. Every failure is a Result whose
// message is SQLite's own text (sqlite3_errmsg). A Db is used by one thread at
// a time; Statements must not outlive the Db that prepared them.
//
//   auto n = db.query_one<std::int64_t>("SELECT count(*) FROM files WHERE root = ?1", root);
//   auto ins = db.prepare("INSERT INTO media_roots (path, added_at) VALUES (?1, ?2)");
//   for (...) if (auto r = ins->run(path, now); !r) return fail(r.error());
#pragma once

#include "error.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velta {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
template <class T>
inline constexpr bool is_result_v = is_result<std::remove_cvref_t<T>>::value;

namespace detail {
struct CloseDb {
    void operator()(sqlite3* db) const noexcept;
};
struct FinalizeStmt {
    void operator()(sqlite3_stmt* stmt) const noexcept;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};
}  // namespace detail

class Statement {
  public:
    // Binding by 1-based parameter index (?1, ?2, ...). Text and blobs are copied.
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind_blob(int index, std::span<const unsigned char> bytes);
    Result<void> bind_null(int index);

    // Binds any supported value: integers and bool, double, anything that
    // converts to std::string_view (TEXT) or to std::span<const unsigned char>
    // (BLOB), std::nullopt / nullptr (NULL), std::optional of these.
    template <class T>
    Result<void> bind_value(int index, const T& value);

    // Binds args to ?1, ?2, ... in order.
    template <class... A>
    Result<void> bind_all(const A&... args);

    // Advances one row: true when a row is ready, false when done.
    Result<bool> step();

    // Resets, binds args, and steps to the end; rows are discarded. Returns the
    // number of rows changed. Meant for repeated inserts from one prepared statement.
    template <class... A>
    Result<std::int64_t> run(const A&... args);

    // Rewinds the statement and clears its bindings.
    void reset() noexcept;

    // Columns of the current row, 0-based.
    std::int64_t column_int64(int col) const;
    double column_double(int col) const;
    std::string column_text(int col) const;
    std::vector<unsigned char> column_blob(int col) const;
    bool is_null(int col) const;
    int column_count() const;

    // Typed column: integral types and bool, double, std::string,
    // std::vector<unsigned char>, or std::optional of these (NULL -> nullopt).
    template <class T>
    T column(int col) const;

    // The current row as T: a std::tuple of columns 0..n-1, or column 0.
    template <class T>
    T row() const;

    // Rows changed by the last completed statement on this connection.
    std::int64_t changes() const;
    std::string last_error() const;

    sqlite3_stmt* handle() const { return stmt_.get(); }

  private:
    friend class Db;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Result<void> check_bind(int rc) const;

    std::unique_ptr<sqlite3_stmt, detail::FinalizeStmt> stmt_;
};

class Db {
  public:
    // Opens read-write, creating the file if missing, URI names allowed, and
    // without SQLite's per-connection mutex (callers serialise access).
    static Result<Db> open(const std::string& path);
    // Opens with explicit SQLITE_OPEN_* flags.
    static Result<Db> open(const std::string& path, int flags);

    // How long a statement waits for another process's lock before failing.
    Result<void> busy_timeout(int milliseconds);

    // Runs a batch of statements separated by semicolons.
    Result<void> exec(std::string_view sql);

    // Prepares the first statement of sql.
    Result<Statement> prepare(std::string_view sql);

    // Prepares, binds args to ?1, ?2, ..., and steps to the end. Returns the
    // number of rows changed.
    template <class... A>
    Result<std::int64_t> run(std::string_view sql, const A&... args);

    // First row as T (see Statement::row), or nullopt when there is no row.
    template <class T, class... A>
    Result<std::optional<T>> query_one(std::string_view sql, const A&... args);

    // Every row as T.
    template <class T, class... A>
    Result<std::vector<T>> query_all(std::string_view sql, const A&... args);

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    std::string last_error() const;
    // True while a transaction is open (not in autocommit mode).
    bool in_transaction() const;

    sqlite3* handle() const { return db_.get(); }

  private:
    explicit Db(sqlite3* db) : db_(db) {}

    std::unique_ptr<sqlite3, detail::CloseDb> db_;
};

namespace detail {
// Rolls back an open transaction, ignoring failures; used on the error paths.
void rollback(Db& db) noexcept;
}  // namespace detail

// Runs body(db) inside "BEGIN DEFERRED" ... "COMMIT". body returns a Result;
// when it returns an error or throws, the transaction is rolled back and the
// error is returned (or the exception rethrown).
template <class F>
auto with_transaction(Db& db, F&& body) -> std::invoke_result_t<F&, Db&> {
    using R = std::invoke_result_t<F&, Db&>;
    static_assert(is_result_v<R>, "the transaction body must return a velta::Result");
    if (auto begun = db.exec("BEGIN DEFERRED"); !begun)
        return fail(begun.error());
    std::optional<R> out;
    try {
        out.emplace(body(db));
    } catch (...) {
        detail::rollback(db);
        throw;
    }
    if (!*out) {
        detail::rollback(db);
        return std::move(*out);
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        detail::rollback(db);
        return fail(committed.error());
    }
    return std::move(*out);
}

// ---- templates ----

template <class T>
Result<void> Statement::bind_value(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
        return bind_null(index);
    } else if constexpr (detail::is_optional<T>::value) {
        if (!value)
            return bind_null(index);
        return bind_value(index, *value);
    } else if constexpr (std::is_integral_v<T>) {
        return bind(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return bind(index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return bind(index, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const T&, std::span<const unsigned char>>) {
        return bind_blob(index, std::span<const unsigned char>(value));
    } else {
        static_assert(!sizeof(T), "no SQLite binding for this type");
    }
}

template <class... A>
Result<void> Statement::bind_all(const A&... args) {
    Result<void> out;
    [[maybe_unused]] int index = 0;
    // Stops at the first failing bind.
    (void)((out = bind_value(++index, args), static_cast<bool>(out)) && ...);
    return out;
}

template <class... A>
Result<std::int64_t> Statement::run(const A&... args) {
    reset();
    if (auto bound = bind_all(args...); !bound)
        return fail(bound.error());
    for (;;) {
        auto more = step();
        if (!more)
            return fail(more.error());
        if (!*more)
            break;
    }
    return changes();
}

template <class T>
T Statement::column(int col) const {
    if constexpr (detail::is_optional<T>::value) {
        if (is_null(col))
            return std::nullopt;
        return column<typename T::value_type>(col);
    } else if constexpr (std::is_same_v<T, bool>) {
        return column_int64(col) != 0;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(column_int64(col));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(column_double(col));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return column_text(col);
    } else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
        return column_blob(col);
    } else {
        static_assert(!sizeof(T), "no SQLite column conversion for this type");
    }
}

template <class T>
T Statement::row() const {
    if constexpr (detail::is_tuple<T>::value) {
        return [this]<std::size_t... I>(std::index_sequence<I...>) {
            return T{column<std::tuple_element_t<I, T>>(static_cast<int>(I))...};
        }
        (std::make_index_sequence<std::tuple_size_v<T>>{});
    } else {
        return column<T>(0);
    }
}

template <class... A>
Result<std::int64_t> Db::run(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt)
        return fail(stmt.error());
    return stmt->run(args...);
}

template <class T, class... A>
Result<std::optional<T>> Db::query_one(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt)
        return fail(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound)
        return fail(bound.error());
    auto has_row = stmt->step();
    if (!has_row)
        return fail(has_row.error());
    if (!*has_row)
        return std::optional<T>();
    return std::optional<T>(stmt->template row<T>());
}

template <class T, class... A>
Result<std::vector<T>> Db::query_all(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt)
        return fail(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound)
        return fail(bound.error());
    std::vector<T> rows;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row)
            return fail(has_row.error());
        if (!*has_row)
            break;
        rows.push_back(stmt->template row<T>());
    }
    return rows;
}

}  // namespace velta
