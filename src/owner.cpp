/*
 * Keeps the owner's password and sessions in the store and throttles log-in attempts. A password
 * is run through scrypt into the single row with id 1, and verify reads that row back and derives
 * again with the parameters stored in it. The slow derivation is a separate job from the database
 * callbacks, so a store unit of work never waits for scrypt. check_attempt ties the parts
 * together: it takes the attempt lock, asks the failure windows, verifies, and records a failure
 * before the next attempt gets in. apply_owner_settings drives the same Owner methods once for the
 * configured password and reset.
 */
#include "owner.hpp"

#include "clock.hpp"
#include "text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <source_protocol/otp.hpp>

#include <exception>
#include <span>
#include <tuple>
#include <utility>

namespace velta {
namespace {

// N = 32768 with r = 8 needs just over 32 MiB, OpenSSL's default ceiling.
constexpr uint64_t kScryptMaxMem = 64ull * 1024 * 1024;
// Upper bound for a stored key_len, checked before a buffer of that size is allocated; new hashes
// use 32 bytes.
constexpr int64_t kMaxKeyLen = 128;

// scrypt (RFC 7914) of the password's bytes into `out`; false when OpenSSL
// refuses the parameters or fails.
bool scrypt(std::string_view password, std::span<const unsigned char> salt, uint64_t n, uint64_t r,
            uint64_t p, std::span<unsigned char> out) {
    // OpenSSL wants real pointers even for empty inputs.
    static constexpr char kNoPass[] = "";
    static constexpr unsigned char kNoSalt[1] = {0};
    const char* pass = password.empty() ? kNoPass : password.data();
    const unsigned char* salt_bytes = salt.empty() ? kNoSalt : salt.data();
    // The main table takes 128 * r * N bytes, so the defaults need 128 * 8 * 32768 = 33,554,432
    // bytes before the smaller buffers. Stored parameters that need more than kScryptMaxMem make
    // the call fail, and derive_and_compare then answers false.
    return EVP_PBE_scrypt(pass, password.size(), salt_bytes, salt.size(), n, r, p, kScryptMaxMem,
                          out.data(), out.size()) == 1;
}

// Cuts on a character boundary: n counts characters while i moves by the bytes each one takes.
// With count 2, "éab" gives i = 3, which keeps "éa". The result points into `text`, so `text` must
// outlive it.
std::string_view first_chars(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < count; ++n)
        i += decode_utf8(text, i).len;
    return text.substr(0, i);
}

// derive_new on the blocking pool.
Task<Result<StoredPassword>> derive_on_pool(const std::string& password) {
    // The job holds a reference to the caller's string. The callers pass a string from their own
    // coroutine frame and await at once, so it lives until the job ends.
    auto job = [&password] { return derive_new(password); };
    // An exception that comes out of the job becomes an error Result, so callers have one failure
    // path to check.
    try {
        co_return co_await velta::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail(std::string("scrypt failed: ") + e.what());
    }
}

// Sets the lock free again when the holder's frame ends, however it ends.
struct Unlock {
    // Build this after lock() has been awaited; built earlier, its destructor could release a lock
    // that another coroutine holds.
    AsyncMutex& mutex;
    ~Unlock() { mutex.unlock(); }
};

}  // namespace

// Counts characters and not bytes: eight Cyrillic letters are 16 bytes and still meet the minimum.
bool is_password_shape(std::string_view password) {
    size_t n = utf8_length(password);
    return n >= kMinPasswordChars && n <= kMaxPasswordChars;
}

Result<StoredPassword> derive_new(std::string_view password) {
    StoredPassword out;
    // Sized first, because the random fill takes its length from the buffer it is given.
    out.salt.resize(kSaltLen);
    if (!source_protocol::secure_random(out.salt))
        return fail("csprng failed");
    out.hash.resize(kScryptKeyLen);
    if (!scrypt(password, out.salt, kScryptN, kScryptR, kScryptP, out.hash))
        return fail("scrypt failed");
    // Recorded beside the hash because derive_and_compare feeds these values, not the constants,
    // back into scrypt.
    out.n = static_cast<int64_t>(kScryptN);
    out.r = static_cast<int64_t>(kScryptR);
    out.p = static_cast<int64_t>(kScryptP);
    out.key_len = static_cast<int64_t>(kScryptKeyLen);
    return out;
}

bool derive_and_compare(std::string_view password, const StoredPassword& stored) {
    // A power of two shares no bit with its predecessor: 32768 & 32767 is 0, while 24 & 23 is 16
    // and is refused. Testing n <= 1 first removes zero and negative values, which the cast to
    // uint64_t below would turn into huge ones.
    if (stored.n <= 1 || (stored.n & (stored.n - 1)) != 0)
        return false;
    // Must come before the allocation, which trusts key_len as its size, and before the unsigned
    // casts of r and p.
    if (stored.key_len < 1 || stored.key_len > kMaxKeyLen || stored.r < 1 || stored.p < 1)
        return false;
    std::vector<unsigned char> derived(static_cast<size_t>(stored.key_len));
    if (!scrypt(password, stored.salt, static_cast<uint64_t>(stored.n),
                static_cast<uint64_t>(stored.r), static_cast<uint64_t>(stored.p), derived))
        return false;
    // The sizes are compared first because CRYPTO_memcmp reads derived.size() bytes from both
    // buffers.
    bool same = derived.size() == stored.hash.size() &&
                CRYPTO_memcmp(derived.data(), stored.hash.data(), derived.size()) == 0;
    // Wipes the derived key before the vector gives its memory back; unlike a plain memset, this
    // call is not optimised away.
    OPENSSL_cleanse(derived.data(), derived.size());
    return same;
}

Task<Result<bool>> Owner::password_set() const {
    auto set = co_await store_.has_owner_password();
    if (!set)
        co_return fail(set.error().context("read owner password"));
    co_return *set;
}

// The primary key conflict decides who is first, not an earlier read, so of two calls racing on an
// empty table one gets true and the other false. The derivation is paid for even when a password
// already exists.
Task<Result<bool>> Owner::set_first(std::string password) const {
    auto derived = co_await derive_on_pool(password);
    if (!derived)
        co_return fail(derived.error());
    const StoredPassword& d = *derived;
    auto insert = [&](Db& db) -> Result<bool> {
        auto added = db.run(
            "INSERT INTO owner_password (id, hash, salt, n, r, p, key_len) VALUES (1, ?1, ?2, ?3, "
            "?4, ?5, ?6) ON CONFLICT(id) DO NOTHING",
            d.hash, d.salt, d.n, d.r, d.p, d.key_len);
        if (!added)
            return fail(added.error().context("store owner password"));
        // DO NOTHING changes no row, so a count of 1 means that this call stored its password.
        return *added == 1;
    };
    co_return co_await store_.run_blocking(insert);
}

// The upsert overwrites hash, salt and parameters in one statement, so a new hash is never paired
// with an old salt. Sessions are left alone; a caller that wants them gone calls close_all as
// well.
Task<Result<void>> Owner::replace_password(std::string password) const {
    auto derived = co_await derive_on_pool(password);
    if (!derived)
        co_return fail(derived.error());
    const StoredPassword& d = *derived;
    auto save = [&](Db& db) -> Result<void> {
        auto stored = db.run(
            "INSERT INTO owner_password (id, hash, salt, n, r, p, key_len) VALUES (1, ?1, ?2, ?3, "
            "?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET hash = excluded.hash, salt = "
            "excluded.salt, n = excluded.n, r = excluded.r, p = excluded.p, key_len = "
            "excluded.key_len",
            d.hash, d.salt, d.n, d.r, d.p, d.key_len);
        if (!stored)
            return fail(stored.error().context("store owner password"));
        return {};
    };
    co_return co_await store_.run_blocking(save);
}

// Works in two jobs: a short read of the row, then the derivation on the copied values. With no
// row stored it answers no_password without running scrypt.
Task<Result<PasswordCheck>> Owner::verify(std::string password) const {
    using Row = std::tuple<std::vector<unsigned char>, std::vector<unsigned char>, int64_t, int64_t,
                           int64_t, int64_t>;
    auto read_stored = [](Db& db) -> Result<std::optional<Row>> {
        auto found = db.query_one<Row>(
            "SELECT hash, salt, n, r, p, key_len FROM owner_password WHERE id = 1");
        if (!found)
            return fail(found.error().context("read owner password"));
        return std::move(*found);
    };
    auto row = co_await store_.run_blocking(read_stored);
    if (!row)
        co_return fail(row.error());
    if (!*row)
        co_return PasswordCheck::no_password;
    // Unwraps the Result and then the optional. The names refer into `row`, and the two blobs are
    // moved out of it on the next line.
    auto& [hash, salt, n, r, p, key_len] = **row;
    const StoredPassword stored{std::move(hash), std::move(salt), n, r, p, key_len};
    auto job = [&password, &stored] { return derive_and_compare(password, stored); };
    bool same = false;
    try {
        same = co_await velta::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        // A failed job is an error and not a wrong password, so check_attempt does not count it
        // against the client.
        co_return fail(std::string("verify owner password: ") + e.what());
    }
    co_return same ? PasswordCheck::right : PasswordCheck::wrong;
}

// Sweeping, inserting and trimming share one transaction. The trim runs after the insert so that
// the new session counts towards the limit: with 20 rows present and one added, the row that sorts
// last by last_seen, created_at and rowid is deleted.
Task<Result<void>> Owner::open_session(std::string hash, int64_t now) const {
    auto add_session = [&](Db& db) -> Result<void> {
        return with_transaction(db, [&](Db& tx) -> Result<void> {
            auto swept =
                tx.run("DELETE FROM owner_sessions WHERE last_seen < ?1", now - kSessionLifetimeMs);
            if (!swept)
                return fail(swept.error().context("delete idle sessions"));
            // ?2 is used twice, so a new session starts with created_at equal to last_seen.
            auto added = tx.run(
                "INSERT INTO owner_sessions (hash, created_at, last_seen) VALUES (?1, ?2, ?2)",
                hash, now);
            if (!added)
                return fail(added.error().context("insert session"));
            // rowid stands for the insertion order.
            auto trimmed = tx.run(
                "DELETE FROM owner_sessions WHERE rowid NOT IN (SELECT rowid FROM owner_sessions "
                "ORDER BY last_seen DESC, created_at DESC, rowid DESC LIMIT ?1)",
                kMaxSessions);
            if (!trimmed)
                return fail(trimmed.error().context("delete old sessions"));
            return {};
        });
    };
    co_return co_await store_.run_blocking(add_session);
}

Task<Result<std::optional<SessionCheck>>> Owner::check_session(std::string hash,
                                                               int64_t now) const {
    using Checked = std::optional<SessionCheck>;
    auto check_one = [&](Db& db) -> Result<Checked> {
        auto seen =
            db.query_one<int64_t>("SELECT last_seen FROM owner_sessions WHERE hash = ?1", hash);
        if (!seen)
            return fail(seen.error().context("read session"));
        // An unknown session is a successful Result holding an empty optional; errors are kept for
        // store failures.
        if (!*seen)
            return Checked();
        // Written as bounds on last_seen: a stored time far in the past must not overflow.
        const int64_t last_seen = **seen;
        // The bound is inclusive: with now = 2,592,000,500, a last_seen of 500 has expired and one
        // of 501 is alive.
        if (last_seen <= now - kSessionLifetimeMs) {
            if (auto gone = db.run("DELETE FROM owner_sessions WHERE hash = ?1", hash); !gone)
                return fail(gone.error().context("delete session"));
            return Checked();
        }
        // With this strict comparison, a session seen 86,400,000 ms ago is refreshed and one seen
        // 86,399,999 ms ago is not. Requests within a day of the last refresh therefore cost a
        // read and no write.
        if (last_seen < now - kSessionRefreshMs) {
            auto moved =
                db.run("UPDATE owner_sessions SET last_seen = ?1 WHERE hash = ?2", now, hash);
            if (!moved)
                return fail(moved.error().context("refresh session"));
            return Checked(SessionCheck{true});
        }
        return Checked(SessionCheck{false});
    };
    co_return co_await store_.run_blocking(check_one);
}

// Closing a session that does not exist succeeds, since deleting no row is not an error.
Task<Result<void>> Owner::close_session(std::string hash) const {
    auto drop_one = [&](Db& db) -> Result<void> {
        if (auto gone = db.run("DELETE FROM owner_sessions WHERE hash = ?1", hash); !gone)
            return fail(gone.error().context("delete session"));
        return {};
    };
    co_return co_await store_.run_blocking(drop_one);
}

// The hash is not checked for existence; an unknown one matches no row, so all sessions go.
Task<Result<void>> Owner::close_others(std::string hash) const {
    auto drop_others = [&](Db& db) -> Result<void> {
        if (auto gone = db.run("DELETE FROM owner_sessions WHERE hash <> ?1", hash); !gone)
            return fail(gone.error().context("delete other sessions"));
        return {};
    };
    co_return co_await store_.run_blocking(drop_others);
}

Task<Result<void>> Owner::close_all() const {
    auto drop_all = [](Db& db) -> Result<void> {
        if (auto gone = db.run("DELETE FROM owner_sessions"); !gone)
            return fail(gone.error().context("delete sessions"));
        return {};
    };
    co_return co_await store_.run_blocking(drop_all);
}

// The password and the sessions are deleted in one transaction, so that no session is meant to
// outlast the password it was opened with.
Task<Result<void>> Owner::apply_startup(bool reset) const {
    if (!reset)
        co_return Result<void>();
    auto forget_all = [](Db& db) -> Result<void> {
        return with_transaction(db, [](Db& tx) -> Result<void> {
            if (auto gone = tx.run("DELETE FROM owner_password"); !gone)
                return fail(gone.error().context("delete owner password"));
            if (auto gone = tx.run("DELETE FROM owner_sessions"); !gone)
                return fail(gone.error().context("delete sessions"));
            return {};
        });
    };
    co_return co_await store_.run_blocking(forget_all);
}

Task<Result<std::vector<std::string>>> apply_owner_settings(const Owner& owner,
                                                            std::string password, bool reset) {
    // Checked before the reset, so a value of the wrong length fails while the stored password and
    // sessions are still untouched.
    if (!password.empty() && !is_password_shape(password))
        co_return fail("HOME_SERVER_PASSWORD must be " + std::to_string(kMinPasswordChars) +
                       "\u2013" + std::to_string(kMaxPasswordChars) + " characters");
    std::vector<std::string> lines;
    // The reset comes before verify: a password given together with it then finds no_password, is
    // stored anew, and yields a second line.
    if (reset) {
        if (auto done = co_await owner.apply_startup(true); !done)
            co_return fail(done.error());
        lines.emplace_back(
            "owner password cleared and every session dropped (HOME_SERVER_RESET_PASSWORD): set "
            "it again from the home network, or with HOME_SERVER_PASSWORD");
    }
    if (password.empty())
        co_return lines;
    // Verifying first keeps sessions alive across restarts: an unchanged password answers right
    // and returns before anything is replaced or closed.
    auto checked = co_await owner.verify(password);
    if (!checked)
        co_return fail(checked.error());
    if (*checked == PasswordCheck::right)
        co_return lines;
    if (auto stored = co_await owner.replace_password(password); !stored)
        co_return fail(stored.error());
    if (auto closed = co_await owner.close_all(); !closed)
        co_return fail(closed.error());
    // `checked` still holds the answer from before the replacement, which tells a first password
    // from a changed one.
    lines.emplace_back(*checked == PasswordCheck::no_password
                           ? "owner password set from HOME_SERVER_PASSWORD"
                           : "owner password replaced from HOME_SERVER_PASSWORD and every session "
                             "dropped");
    co_return lines;
}

// Being woken does not hand over the lock: another coroutine may take it first, so the loop tests
// locked_ again after each wait. The std::mutex is released before the co_await, because a
// coroutine may resume on another thread.
Task<void> AsyncMutex::lock() {
    for (;;) {
        bool taken = false;
        {
            const std::lock_guard guard(mutex_);
            if (!locked_) {
                locked_ = true;
                taken = true;
            }
        }
        if (taken)
            co_return;
        // A release between the check and the wait leaves a permit, so it is not missed.
        co_await released_.wait();
    }
}

// locked_ is cleared before the notification, so the woken waiter can find the lock free. One
// waiter is enough, as no more than one could take it.
void AsyncMutex::unlock() {
    {
        const std::lock_guard guard(mutex_);
        locked_ = false;
    }
    released_.notify_one();
}

// Sets the window lengths alone; the limits are passed at each query in is_open.
OwnerAccessGuard::OwnerAccessGuard() : minute_(kMinuteMs), hour_(kHourMs), all_(kMinuteMs) {}

namespace {
std::string_view side_key(bool from_home) {
    return from_home ? "home" : "internet";
}
}  // namespace

// The three mutexes are taken one after another and never nested, so there is no lock order to
// keep. The answer can be stale by the time record_fail runs; check_attempt closes that gap with
// attempts_.
bool OwnerAccessGuard::is_open(std::string_view network, bool from_home, int64_t now) {
    {
        const std::lock_guard lock(minute_mutex_);
        if (!minute_.has(network, kPerMinute, now))
            return false;
    }
    {
        const std::lock_guard lock(hour_mutex_);
        if (!hour_.has(network, kPerHour, now))
            return false;
    }
    const std::lock_guard lock(all_mutex_);
    return all_.has(side_key(from_home), kAllPerMinute, now);
}

void OwnerAccessGuard::record_fail(std::string_view network, bool from_home, int64_t now) {
    {
        const std::lock_guard lock(minute_mutex_);
        minute_.bump(network, now);
    }
    {
        const std::lock_guard lock(hour_mutex_);
        hour_.bump(network, now);
    }
    const std::lock_guard lock(all_mutex_);
    all_.bump(side_key(from_home), now);
}

// The attempt lock is held across the whole verification. Without it, ten wrong passwords arriving
// together would all see the same count and pass a limit of 5.
Task<Result<Attempt>> OwnerAccessGuard::check_attempt(const Owner& owner, std::string network,
                                                      bool from_home, std::string password) {
    co_await attempts_.lock();
    const Unlock unlock{attempts_};
    // A limited attempt ends here, before any scrypt work, and is not counted as a failure.
    if (!is_open(network, from_home, now_ms()))
        co_return Attempt::limited;
    // The cut keeps 129 characters, one more than a password may have, so an overlong input stays
    // overlong and cannot be shortened into a valid 128-character password.
    auto checked = co_await owner.verify(std::string(first_chars(password, kTypedPasswordChars)));
    if (!checked)
        co_return fail(checked.error());
    // Success leaves earlier failures in their windows; it does not clear them.
    if (*checked == PasswordCheck::right)
        co_return Attempt::allowed;
    // The clock is read again because waiting for scrypt takes time. A missing password also ends
    // up here and is reported as wrong.
    record_fail(network, from_home, now_ms());
    co_return Attempt::wrong;
}

}  // namespace velta
