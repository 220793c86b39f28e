// The SQLite store: one connection to "home.sqlite" in the data folder behind
// one mutex, the schema and its upgrades, and the URL-signing key. Copies are
// cheap and share the connection and the key.
#pragma once

#include "error.hpp"
#include "runtime.hpp"
#include "sqlite.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace velta {

namespace detail {

// The value type of a database operation: T for one returning Result<T>, else
// what it returns.
template <class R>
struct DbValue {
    using type = R;
};
template <class T>
struct DbValue<Result<T>> {
    using type = T;
};
template <class F>
using db_value_t = typename DbValue<std::invoke_result_t<F&, Db&>>::type;

struct Connection {
    explicit Connection(Db d) : db(std::move(d)) {}
    std::mutex mutex;
    Db db;
};

template <class T, class F>
Result<T> call_locked(Connection& conn, F& f) {
    using R = std::invoke_result_t<F&, Db&>;
    std::lock_guard lock(conn.mutex);
    if constexpr (is_result_v<R>) {
        return f(conn.db);
    } else if constexpr (std::is_void_v<R>) {
        f(conn.db);
        return {};
    } else {
        return {boost::system::in_place_value, f(conn.db)};
    }
}

// Takes its arguments by value so the coroutine frame owns them. The job is a
// named local: g++ 12 destroys a temporary lambda inside a co_await twice.
template <class T, class F>
Task<Result<T>> run_on_connection(std::shared_ptr<Connection> conn, F f) {
    auto job = [conn = std::move(conn), f = std::move(f)]() mutable -> Result<T> {
        return call_locked<T>(*conn, f);
    };
    try {
        co_return co_await velta::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail("db task failed: " + std::string(e.what()));
    } catch (...) {
        co_return fail(std::string("db task failed: unknown exception"));
    }
}

}  // namespace detail

class Store {
  public:
    using SigningKey = std::array<unsigned char, 32>;

    // Opens (or creates) data_dir / "home.sqlite", applies the schema and its
    // upgrades, and loads or creates the signing key.
    static Result<Store> open(const std::filesystem::path& data_dir);

    // Runs f(Db&) on the blocking pool while holding the connection mutex. f
    // returns Result<T>, a plain T, or nothing. An exception thrown by f becomes
    // the error "db task failed: " + what(). Statements f prepares must not
    // outlive the call.
    //
    // g++ 12 destroys a lambda written inside a co_await expression twice, so a
    // lambda with by-value captures of owning types (strings, shared_ptr) double
    // frees. Inside a coroutine capture by reference, which is safe because the
    // awaiting frame outlives the call, or name the lambda first:
    //   auto n = co_await store.run_blocking([&](Db& db) { return count_in(db, root); });
    template <class F>
    auto run_blocking(F&& f) const -> Task<Result<detail::db_value_t<std::decay_t<F>>>> {
        using Fn = std::decay_t<F>;
        return detail::run_on_connection<detail::db_value_t<Fn>, Fn>(conn_, Fn(std::forward<F>(f)));
    }

    // Runs f(Db&) on the calling thread while holding the connection mutex, for
    // short statements only; returns what f returns, exceptions pass through.
    template <class F>
    auto with_connection(F&& f) const -> std::invoke_result_t<F&, Db&> {
        std::lock_guard lock(conn_->mutex);
        return f(conn_->db);
    }

    // Whether the owner password row exists.
    Task<Result<bool>> has_owner_password() const;

    // Key of the URL signatures, created once per database.
    const SigningKey& signing_key() const { return *key_; }

  private:
    Store(std::shared_ptr<detail::Connection> conn, std::shared_ptr<const SigningKey> key)
        : conn_(std::move(conn)), key_(std::move(key)) {}

    std::shared_ptr<detail::Connection> conn_;
    std::shared_ptr<const SigningKey> key_;
};

}  // namespace velta
