/*
 * Runs device pairing against the store and keeps the pairing rate limits in memory. A code goes
 * through start_code, approve and poll; the poll that spends it creates a device together with a
 * sync token, and claim_with_sync_token later turns that sync token into further device tokens.
 * Each Devices method packs its SQL into a lambda and awaits it through run_blocking, passing
 * database errors on with a short context. Callers supply the current time, and by_token and
 * claim_with_sync_token expect tokens that are already hashed, while poll hashes the code itself.
 * DeviceLimiter is independent of the store and guards each of its three tables with its own
 * mutex.
 */
#include "devices.hpp"

#include "text.hpp"

#include <source_protocol/digest.hpp>
#include <source_protocol/otp.hpp>

#include <tuple>

namespace velta {
namespace {

using source_protocol::sha256_hex;
using Kind = PollResult::Kind;

constexpr int kCodeAttempts = 5;
// Least age of a stored last-seen time before by_token writes a new one.
constexpr int64_t kLastSeenStepMs = 60'000;

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// At most `count` code points of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t count) {
    // Steps by whole code points, so the cut never lands inside a multi-byte character.
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < count; ++n)
        i += decode_utf8(text, i).len;
    return text.substr(0, i);
}

PollResult outcome(Kind kind) {
    PollResult r;
    r.kind = kind;
    return r;
}

// Rolls back an open transaction unless it was committed.
struct RollbackGuard {
    // Must be created after BEGIN has succeeded; from then on every early return, including one
    // after a failed COMMIT, rolls back. The owner sets `committed` once COMMIT has gone through.
    Db& db;
    bool committed = false;
    ~RollbackGuard() {
        if (!committed)
            detail::rollback(db);
    }
};

// Base64url of `n` random bytes.
Result<std::string> random_token(size_t n) {
    // Without padding, 32 bytes become 43 characters (256 bits at 6 per character, rounded up),
    // the length is_device_code demands; 9 bytes become 12.
    auto token = source_protocol::generate_token_bytes(n);
    if (!token)
        return fail("random source failed");
    return Result<std::string>(boost::system::in_place_value, std::move(*token));
}

// "dev_" or "sync_" and 9 random bytes.
Result<std::string> new_id(std::string_view prefix) {
    auto part = random_token(9);
    if (!part)
        return fail(part.error());
    return Result<std::string>(boost::system::in_place_value, std::string(prefix) + *part);
}

}  // namespace

// Dropped control characters still count towards the 120, which bounds the work on a long input.
// The trim runs before the cut to 60, so leading blanks do not use up the final length.
std::optional<std::string> clean_label(std::string_view text) {
    std::string kept;
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < 120; ++n) {
        auto c = decode_utf8(text, i);
        i += c.len;
        if (c.cp < 0x20 || c.cp == 0x7F)
            continue;
        append_utf8(kept, c.cp);  // an invalid sequence is U+FFFD
    }
    std::string out(first_chars(trim(kept), 60));
    if (out.empty())
        return std::nullopt;
    return out;
}

// Trims before measuring and hashing, so the same key with blanks around it gives the same hash. A
// key of the wrong length or with another character is refused as a whole rather than cleaned.
std::optional<std::string> clean_device_key_hash(std::string_view key) {
    key = trim(key);
    if (key.size() < 12 || key.size() > 64)
        return std::nullopt;
    for (char c : key)
        if (!is_token_char(c))
            return std::nullopt;
    return sha256_hex(key);
}

bool is_device_code(std::string_view text) {
    if (text.size() != 43)
        return false;
    for (char c : text)
        if (!is_token_char(c))
            return false;
    return true;
}

// Sweep, count and insert run in one blocking call. The lambda can capture the arguments by
// reference because the coroutine's frame holds them across the await.
Task<Result<DeviceCode>> Devices::start_code(std::optional<std::string> label,
                                             std::optional<std::string> key_hash,
                                             int64_t now) const {
    auto issue = [&](Db& db) -> Result<DeviceCode> {
        // Sweeping before counting keeps expired codes from using up the limit. Spent codes stay
        // in the table, and in the count, until they expire.
        if (auto swept = db.run("DELETE FROM codes WHERE expires_at < ?1", now); !swept)
            return fail(swept.error().context("delete expired codes"));
        auto kept = db.query_one<int64_t>("SELECT count(*) FROM codes");
        if (!kept)
            return fail(kept.error().context("count codes"));
        if (kept->value_or(0) >= kMaxLiveCodes)
            return fail(ErrorKind::limit, "too many pairing codes");
        auto insert = db.prepare(
            "INSERT INTO codes (device_code, user_code, label, device_key_hash, created_at, "
            "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!insert)
            return fail(insert.error().context("insert code"));
        // Each attempt draws both codes afresh and reuses the prepared insert. Only a UNIQUE
        // violation, recognised by the text of the error message, leads to another attempt; any
        // other failure returns at once.
        for (int attempt = 0; attempt < kCodeAttempts; ++attempt) {
            auto device_code = random_token(32);
            auto user_code = source_protocol::generate_user_code();
            if (!device_code || !user_code)
                return fail("new code: random source failed");
            // The user code is stored as generated and gets its dash only in the returned
            // DeviceCode, so approve has to normalize what the owner types before comparing.
            auto added = insert->run(sha256_hex(*device_code), *user_code, label, key_hash, now,
                                     now + kCodeLifetimeMs);
            if (added)
                return DeviceCode{std::move(*device_code),
                                  source_protocol::format_user_code(*user_code)};
            if (added.error().message.find("UNIQUE") == std::string::npos)
                return fail(added.error().context("insert code"));
        }
        return fail("insert code: every user code drawn was taken (" +
                    std::to_string(kCodeAttempts) + " attempts)");
    };
    co_return co_await store_.run_blocking(issue);
}

// Reads the code's state first and opens a transaction only when there is something to redeem, so
// polls that end as Pending or Expired write nothing.
Task<Result<PollResult>> Devices::poll(std::string code, int64_t now) const {
    const std::string code_hash = sha256_hex(code);
    auto redeem = [&](Db& db) -> Result<PollResult> {
        using Row = std::tuple<std::optional<std::string>, std::optional<std::string>, int64_t,
                               std::optional<int64_t>, std::optional<int64_t>>;
        auto row = db.query_one<Row>(
            "SELECT label, device_key_hash, expires_at, approved_at, spent_at FROM codes WHERE "
            "device_code = ?1",
            code_hash);
        if (!row)
            return fail(row.error().context("read code"));
        // An unknown code gets the same answer as an expired or spent one.
        if (!*row)
            return outcome(Kind::Expired);
        const auto& [label, key_hash, expires_at, approved_at, spent_at] = **row;
        // A code is still good in the very millisecond of expires_at, which matches the sweep in
        // start_code and the test in approve.
        if (spent_at || expires_at < now)
            return outcome(Kind::Expired);
        if (!approved_at)
            return outcome(Kind::Pending);

        // All random values are drawn before the transaction, so a failing random source leaves
        // the code unspent and the write lock is not held meanwhile.
        auto token = random_token(32);
        auto sync_token = random_token(32);
        auto device_id = new_id("dev_");
        auto sync_id = new_id("sync_");
        if (!token || !sync_token || !device_id || !sync_id)
            return fail("new device: random source failed");
        // Holds the plain tokens for the caller; the inserts below store just their hashes, so
        // they cannot be read back later.
        PollResult issued{Kind::Issued, std::move(*token), std::move(*sync_token)};

        // IMMEDIATE takes SQLite's write lock at the start instead of at the first write.
        if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun)
            return fail(begun.error().context("spend code"));
        RollbackGuard tx{db};
        // The earlier read happened outside the transaction, so spent_at is tested again here. If
        // two polls both saw the code unspent, the first changes one row and the second changes
        // none.
        auto spent =
            db.run("UPDATE codes SET spent_at = ?1 WHERE device_code = ?2 AND spent_at IS NULL",
                   now, code_hash);
        if (!spent)
            return fail(spent.error().context("spend code"));
        if (*spent != 1)
            return outcome(Kind::Expired);  // another poll spent it first
        // Device, sync token and spent mark commit together: a failure at any step leaves the code
        // approved and unspent, so the device can poll again.
        auto device = db.run(
            "INSERT INTO devices (id, label, token_hash, created_at, device_key_hash) VALUES (?1, "
            "?2, ?3, ?4, ?5)",
            *device_id, label, sha256_hex(issued.token), now, key_hash);
        if (!device)
            return fail(device.error().context("insert device"));
        auto sync = db.run(
            "INSERT INTO sync_tokens (id, token_hash, parent_device_id, created_at) VALUES (?1, "
            "?2, ?3, ?4)",
            *sync_id, sha256_hex(issued.sync_token), *device_id, now);
        if (!sync)
            return fail(sync.error().context("insert sync token"));
        if (auto committed = db.exec("COMMIT"); !committed)
            return fail(committed.error().context("spend code"));
        tx.committed = true;
        return issued;
    };
    co_return co_await store_.run_blocking(redeem);
}

// The sync token itself is neither spent nor changed here, so the same one can serve several
// claims.
Task<Result<std::optional<std::string>>> Devices::claim_with_sync_token(
    std::string sync_hash, std::optional<std::string> label, std::optional<std::string> key_hash,
    int64_t now) const {
    using Claimed = std::optional<std::string>;
    auto claim = [&](Db& db) -> Result<Claimed> {
        return with_transaction(db, [&](Db& tx) -> Result<Claimed> {
            using Sync = std::tuple<std::string, std::string>;
            // The join leaves out a sync token whose parent device is gone, so that case looks the
            // same as an unknown token.
            auto sync = tx.query_one<Sync>(
                "SELECT s.id, s.parent_device_id FROM sync_tokens s JOIN devices d ON d.id = "
                "s.parent_device_id WHERE s.token_hash = ?1",
                sync_hash);
            if (!sync)
                return fail(sync.error().context("read sync token"));
            if (!*sync)
                return Claimed();
            const auto& [sync_id, parent_id] = **sync;
            auto token = random_token(32);
            if (!token)
                return fail(token.error().context("new device token"));
            // Without a key hash there is nothing to recognise a device by, and each claim adds a
            // new one.
            if (key_hash) {
                // The search stays within the family of this sync token, so a key hash that
                // matches an unrelated device does not take that device over. With several matches
                // the oldest is renewed.
                auto known = tx.query_one<std::string>(
                    "SELECT id FROM devices WHERE device_key_hash = ?1 AND (sync_token_id = ?2 OR "
                    "id = ?3) ORDER BY created_at, rowid LIMIT 1",
                    *key_hash, sync_id, parent_id);
                if (!known)
                    return fail(known.error().context("read device"));
                if (*known) {
                    // Replacing the hash ends the device's previous token. The label is
                    // overwritten too, even by an absent one, while the id and creation time stay.
                    auto renewed =
                        tx.run("UPDATE devices SET token_hash = ?1, label = ?2 WHERE id = ?3",
                               sha256_hex(*token), label, **known);
                    if (!renewed)
                        return fail(renewed.error().context("renew device"));
                    return Claimed(std::move(*token));
                }
            }
            auto device_id = new_id("dev_");
            if (!device_id)
                return fail(device_id.error().context("new device"));
            // Recording sync_token_id is what lets a later claim with the same key hash find this
            // device again.
            auto added = tx.run(
                "INSERT INTO devices (id, label, token_hash, created_at, device_key_hash, "
                "sync_token_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                *device_id, label, sha256_hex(*token), now, key_hash, sync_id);
            if (!added)
                return fail(added.error().context("insert device"));
            return Claimed(std::move(*token));
        });
    };
    co_return co_await store_.run_blocking(claim);
}

Task<Result<std::optional<TokenOwner>>> Devices::by_token(std::string token_hash,
                                                          int64_t now) const {
    auto find_owner = [&](Db& db) -> Result<std::optional<TokenOwner>> {
        using Row = std::tuple<std::string, std::optional<std::string>, std::optional<int64_t>>;
        auto row = db.query_one<Row>(
            "SELECT id, label, last_seen FROM devices WHERE token_hash = ?1", token_hash);
        if (!row)
            return fail(row.error().context("read device"));
        if (!*row)
            return std::optional<TokenOwner>();
        auto& [id, label, last_seen] = **row;
        TokenOwner owner{DeviceInfo{std::move(id), std::move(label)}, false};
        // Limits writes on a path that may run for every request: a time 59,999 ms old is left
        // alone, one 60,000 ms old is moved. A device never seen before is written at once.
        if (!last_seen || now - *last_seen >= kLastSeenStepMs) {
            auto seen =
                db.run("UPDATE devices SET last_seen = ?1 WHERE id = ?2", now, owner.device.id);
            if (!seen)
                return fail(seen.error().context("update last seen"));
            owner.last_seen_changed = true;
        }
        return std::optional<TokenOwner>(std::move(owner));
    };
    co_return co_await store_.run_blocking(find_owner);
}

Task<Result<bool>> Devices::approve(std::string user_code, int64_t now) const {
    const std::string code = source_protocol::normalize_user_code(user_code);
    auto mark_approved = [&](Db& db) -> Result<bool> {
        // ?1 serves both as the approval time and as the expiry test. A second approval of the
        // same code matches no row and returns false.
        auto approved = db.run(
            "UPDATE codes SET approved_at = ?1 WHERE user_code = ?2 AND approved_at IS NULL AND "
            "spent_at IS NULL AND expires_at >= ?1",
            now, code);
        if (!approved)
            return fail(approved.error().context("approve code"));
        return *approved == 1;
    };
    co_return co_await store_.run_blocking(mark_approved);
}

Task<Result<std::vector<PendingRequest>>> Devices::pending(int64_t limit, int64_t now) const {
    auto read_pending = [&](Db& db) -> Result<std::vector<PendingRequest>> {
        using Row = std::tuple<std::string, std::optional<std::string>, int64_t>;
        // rowid settles the order of codes created in the same millisecond, so the result is
        // stable between calls.
        auto rows = db.query_all<Row>(
            "SELECT user_code, label, created_at FROM codes WHERE approved_at IS NULL AND "
            "spent_at IS NULL AND expires_at >= ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2",
            now, limit);
        if (!rows)
            return fail(rows.error().context("list pending codes"));
        std::vector<PendingRequest> out;
        out.reserve(rows->size());
        for (auto& [user_code, label, created_at] : *rows)
            out.push_back(
                {source_protocol::format_user_code(user_code), std::move(label), created_at});
        return out;
    };
    co_return co_await store_.run_blocking(read_pending);
}

Task<Result<std::vector<ListedDevice>>> Devices::list() const {
    auto read_devices = [&](Db& db) -> Result<std::vector<ListedDevice>> {
        using Row =
            std::tuple<std::string, std::optional<std::string>, int64_t, std::optional<int64_t>>;
        auto rows = db.query_all<Row>(
            "SELECT id, label, created_at, last_seen FROM devices ORDER BY created_at, rowid");
        if (!rows)
            return fail(rows.error().context("list devices"));
        std::vector<ListedDevice> out;
        out.reserve(rows->size());
        for (auto& [id, label, created_at, last_seen] : *rows)
            out.push_back({std::move(id), std::move(label), created_at, last_seen});
        return out;
    };
    co_return co_await store_.run_blocking(read_devices);
}

Task<Result<bool>> Devices::revoke(std::string id) const {
    auto drop = [&](Db& db) -> Result<bool> {
        // One transaction keeps a failure between the two deletes from removing the device but
        // leaving its sync tokens. The result depends on the device row alone.
        return with_transaction(db, [&](Db& tx) -> Result<bool> {
            auto deleted = tx.run("DELETE FROM devices WHERE id = ?1", id);
            if (!deleted)
                return fail(deleted.error().context("delete device"));
            auto syncs = tx.run("DELETE FROM sync_tokens WHERE parent_device_id = ?1", id);
            if (!syncs)
                return fail(syncs.error().context("delete sync tokens"));
            return *deleted > 0;
        });
    };
    co_return co_await store_.run_blocking(drop);
}

DeviceLimiter::DeviceLimiter() : codes_(kWindowMs), misses_(kWindowMs) {}

// The request is counted before the comparison: the 20th in a window passes, the 21st does not.
bool DeviceLimiter::allow_code(const std::string& network, int64_t now) {
    std::lock_guard lock(codes_mutex_);
    return codes_.bump(network, now) <= kMaxCodes;
}

bool DeviceLimiter::has_miss(const std::string& network, int64_t now) {
    std::lock_guard lock(misses_mutex_);
    return misses_.has(network, kMaxMisses, now);
}

// Ignores the new count; whether the limit is reached is asked separately through has_miss.
void DeviceLimiter::count_miss(const std::string& network, int64_t now) {
    std::lock_guard lock(misses_mutex_);
    misses_.bump(network, now);
}

// The time is stored even when the poll came too soon, so the wait restarts: polls at 0, 3,000 and
// 6,000 ms give false, true, true, and the next one passes from 10,000 ms on.
bool DeviceLimiter::record_poll(const std::string& code, int64_t now) {
    std::lock_guard lock(polls_mutex_);
    auto [it, added] = polls_.try_emplace(code);
    bool too_soon = !added && now - it->second.at < kSlowDownMs;
    it->second.at = now;
    // The queue keeps the order in which codes were first seen; later polls do not move a code
    // back. A code that was forgotten and added again gets a new seq, so its old queue entry
    // cannot evict it.
    if (added) {
        it->second.seq = ++next_seq_;
        poll_order_.emplace_back(code, it->second.seq);
    }
    // The oldest codes go first; order entries of forgotten codes are skipped.
    while (polls_.size() > kMaxPolls && !poll_order_.empty()) {
        auto& [oldest, seq] = poll_order_.front();
        if (auto found = polls_.find(oldest); found != polls_.end() && found->second.seq == seq)
            polls_.erase(found);
        poll_order_.pop_front();
    }
    // forget_poll leaves queue entries behind, and while the map stays small the loop above does
    // not remove them. Past 4,000 entries the stale ones are dropped, leaving one per remembered
    // code, at most 2,000.
    if (poll_order_.size() > 2 * kMaxPolls) {
        std::erase_if(poll_order_, [&](const auto& entry) {
            auto found = polls_.find(entry.first);
            return found == polls_.end() || found->second.seq != entry.second;
        });
    }
    return too_soon;
}

// Erases only the map entry, as finding the one in poll_order_ would need a scan; record_poll
// discards it later. The next poll of this code counts as a first one.
void DeviceLimiter::forget_poll(const std::string& code) {
    std::lock_guard lock(polls_mutex_);
    polls_.erase(code);
}

size_t DeviceLimiter::polls_kept() {
    std::lock_guard lock(polls_mutex_);
    return polls_.size();
}

}  // namespace velta
