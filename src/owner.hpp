// The owner account: one scrypt password and the browser sessions of the
// owner page, kept in the store, and the limits on log-in attempts. Session
// tokens are stored as their SHA-256 only; passwords never leave this module
// except as scrypt output.
#pragma once

#include "error.hpp"
#include "rounds.hpp"
#include "store.hpp"
#include "task.hpp"

#include <source_protocol/rate_limit.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta {

// Password length in characters (Unicode scalar values).
inline constexpr size_t kMinPasswordChars = 8;
inline constexpr size_t kMaxPasswordChars = 128;
// A typed password is cut to this many characters before it is verified, so
// a huge one costs no more than a long one.
inline constexpr size_t kTypedPasswordChars = 129;

// Parameters of new passwords (RFC 7914).
inline constexpr uint64_t kScryptN = 32768;
inline constexpr uint64_t kScryptR = 8;
inline constexpr uint64_t kScryptP = 1;
inline constexpr size_t kScryptKeyLen = 32;
inline constexpr size_t kSaltLen = 16;

// A session dies this long after its last refresh; it is refreshed when
// older than kSessionRefreshMs; at most kMaxSessions exist.
inline constexpr int64_t kSessionLifetimeMs = 2'592'000'000;
inline constexpr int64_t kSessionRefreshMs = 86'399'999;
inline constexpr int64_t kMaxSessions = 20;

// The row of `owner_password`: the parameters are kept with the hash so that
// a later change of defaults still verifies old hashes.
struct StoredPassword {
    std::vector<unsigned char> hash;
    std::vector<unsigned char> salt;
    int64_t n = 0;
    int64_t r = 0;
    int64_t p = 0;
    int64_t key_len = 0;
};

// 8 to 128 characters.
bool is_password_shape(std::string_view password);

// A fresh salt and the scrypt hash with the default parameters. Takes about
// 150 ms and 32 MiB: run it on the blocking pool. Errors: "csprng failed",
// "scrypt failed".
Result<StoredPassword> derive_new(std::string_view password);

// Whether `password` derives to the stored hash with the stored salt and
// parameters; compared in constant time. False for parameters out of range
// (n not a power of two above 1, key_len outside 1..128) and when scrypt fails.
bool derive_and_compare(std::string_view password, const StoredPassword& stored);

// A session that passed check_session.
struct SessionCheck {
    bool refreshed = false;  // its last_seen was moved to now
};

enum class PasswordCheck { no_password, wrong, right };

// The owner's password and sessions over the store. Each operation is one
// unit of work on the blocking pool; scrypt runs there too, outside the
// store's connection lock. Sessions are named by the sha256_hex of their
// token. Copies share the store.
class Owner {
  public:
    explicit Owner(Store store) : store_(std::move(store)) {}

    // Whether a password is stored.
    Task<Result<bool>> password_set() const;
    // Stores the first password; false when one was stored already.
    Task<Result<bool>> set_first(std::string password) const;
    // Stores the password, replacing any other.
    Task<Result<void>> replace_password(std::string password) const;
    Task<Result<PasswordCheck>> verify(std::string password) const;

    // Drops sessions idle for 30 days, adds this one, and keeps the 20 most
    // recently seen.
    Task<Result<void>> open_session(std::string hash, int64_t now) const;
    // The session, unless unknown or idle for 30 days (then it is deleted);
    // one seen more than a day ago is refreshed to `now`.
    Task<Result<std::optional<SessionCheck>>> check_session(std::string hash, int64_t now) const;
    Task<Result<void>> close_session(std::string hash) const;
    // Every session but this one.
    Task<Result<void>> close_others(std::string hash) const;
    Task<Result<void>> close_all() const;
    // With `reset`: deletes the password and every session. Without: nothing.
    Task<Result<void>> apply_startup(bool reset) const;

  private:
    Store store_;
};

// Applies HOME_SERVER_RESET_PASSWORD and HOME_SERVER_PASSWORD at start and
// returns the line to print for each thing done. A non-empty password of the
// wrong length is the error "HOME_SERVER_PASSWORD must be 8–128 characters".
Task<Result<std::vector<std::string>>> apply_owner_settings(const Owner& owner,
                                                            std::string password, bool reset);

// A lock for coroutines: waiters suspend instead of blocking a thread.
class AsyncMutex {
  public:
    Task<void> lock();
    void unlock();

  private:
    std::mutex mutex_;
    bool locked_ = false;
    Notify released_;
};

enum class Attempt { allowed, limited, wrong };

// Limits on failed log-in attempts: 5 per client network per minute, 20 per
// network per hour, and 60 per minute from all home-network clients together
// and 60 per minute from all other clients together, so that strangers on the
// internet cannot lock the owner out at home. Thread-safe; empty at every start.
class OwnerAccessGuard {
  public:
    static constexpr int64_t kMinuteMs = 60'000;
    static constexpr int64_t kHourMs = 3'600'000;
    static constexpr uint64_t kPerMinute = 5;
    static constexpr uint64_t kPerHour = 20;
    static constexpr uint64_t kAllPerMinute = 60;

    OwnerAccessGuard();
    OwnerAccessGuard(const OwnerAccessGuard&) = delete;
    OwnerAccessGuard& operator=(const OwnerAccessGuard&) = delete;

    // Whether one more attempt from `network` is allowed: its two windows and
    // the global window of its side (`from_home`: a private client address)
    // are below their limits.
    bool is_open(std::string_view network, bool from_home, int64_t now);
    // Counts a failure in the network's windows and its side's global window.
    void record_fail(std::string_view network, bool from_home, int64_t now);

    // One log-in attempt: attempts pass one at a time, so however many
    // arrive at once, no more are verified than the limits allow. The
    // password is cut to its first 129 characters. An error is a store or
    // blocking-pool failure.
    Task<Result<Attempt>> check_attempt(const Owner& owner, std::string network, bool from_home,
                                        std::string password);

  private:
    std::mutex minute_mutex_;
    source_protocol::FixedWindows minute_;
    std::mutex hour_mutex_;
    source_protocol::FixedWindows hour_;
    // Keyed "home" and "internet": two global windows.
    std::mutex all_mutex_;
    source_protocol::FixedWindows all_;
    AsyncMutex attempts_;
};

}  // namespace velta
