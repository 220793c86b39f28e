// The SQLite store: one connection to "home.sqlite" in the data folder behind
// one mutex, the schema and its upgrades, and the URL-signing key. Copies are
// cheap and share the connection and the key.
#pragma once

#include "error.hpp"
#include "sqlite.hpp"
#include "task.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

}  // namespace detail

class Store {
  public:
    using SigningKey = std::array<unsigned char, 32>;

    // Opens (or creates) data_dir / "home.sqlite", applies the schema and its
    // upgrades, and loads or creates the signing key.
    static Result<Store> open(const std::filesystem::path& data_dir);

    // Runs job(Db&) on the blocking pool while holding the connection mutex.
    // The job returns Result<T>, a plain T, or nothing; an exception it throws
    // becomes the error "db task failed: " + what(). Statements it prepares must
    // not outlive the call.
    //
    // The job must be a named local, and the call consumes it: it is moved into
    // the returned task, so the caller's object is left moved-from. A lambda
    // written inline (or std::move(job)) does not compile: g++ 12 destroys a
    // temporary lambda inside a co_await expression twice. Capturing by
    // reference is safe, as the awaiting frame outlives the call:
    //   auto count = [&](Db& db) { return count_in(db, root); };
    //   auto n = co_await store.run_blocking(count);
    template <class F>
    auto run_blocking(F& job) const -> Task<Result<detail::db_value_t<F>>> {
        static_assert(!std::is_const_v<F>, "run_blocking consumes its job: pass a non-const local");
        return run_owned<detail::db_value_t<F>>(*this, std::move(job));
    }
    template <class F>
    void run_blocking(F&& job) const = delete;  // name the job first (see above)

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
    using ErasedJob = std::function<Result<void>(Db&)>;

    Store(std::shared_ptr<detail::Connection> conn, std::shared_ptr<const SigningKey> key)
        : conn_(std::move(conn)), key_(std::move(key)) {}

    // Runs job on the blocking pool under the connection mutex; the one place
    // that instantiates the pool's coroutine machinery.
    Task<Result<void>> run_erased(ErasedJob job) const;

    // Owns the job and the value it produces for as long as the erased job may
    // run; the erased job only refers to them.
    template <class T, class F>
    static Task<Result<T>> run_owned(Store self, F job) {
        using R = std::invoke_result_t<F&, Db&>;
        std::optional<Result<T>> out;
        ErasedJob erased = [&job, &out](Db& db) -> Result<void> {
            if constexpr (is_result_v<R>) {
                out.emplace(job(db));
            } else if constexpr (std::is_void_v<R>) {
                job(db);
                out.emplace();
            } else {
                out.emplace(boost::system::in_place_value, job(db));
            }
            return {};
        };
        if (auto ran = co_await self.run_erased(std::move(erased)); !ran)
            co_return fail(ran.error());
        co_return std::move(*out);
    }

    std::shared_ptr<detail::Connection> conn_;
    std::shared_ptr<const SigningKey> key_;
};

}  // namespace velta
