/*
 * Recognises the two forms of TMDB credential and keeps one of them, with its check time and
 * refusal mark, as JSON bytes in a single row of the secrets table. Methods of TmdbKey hand jobs
 * to the store, and these go through read_stored and write_stored, so parse_stored_key and
 * stored_key_json must agree on the format. The refusal mark steers the flow: once refused() sets
 * it, usable() yields nothing until save() writes a key with the mark cleared or checked() stamps
 * one that had no check time.
 */
#include "tmdb/key.hpp"

#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace velta::tmdb {

namespace {

constexpr std::string_view kSecretName = "tmdb_key";
constexpr std::size_t kMaxKeyLength = 2048;

constexpr std::string_view kSelectSql = "SELECT value FROM secrets WHERE name = ?1";
constexpr std::string_view kUpsertSql =
    "INSERT INTO secrets (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = "
    "excluded.value";
constexpr std::string_view kDeleteSql = "DELETE FROM secrets WHERE name = ?1";

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
}

// A part needs at least 10 characters, so an empty one between two dots fails too.
bool is_token_part(std::string_view part) {
    return part.size() > 9 && std::all_of(part.begin(), part.end(), is_token_char);
}

// Accepts exactly three parts split by two dots. With dots at 10 and 21 the middle part starts at
// 11 and has 21 - 10 - 1 = 10 characters, just enough.
bool is_read_token(std::string_view text) {
    auto first = text.find('.');
    if (first == std::string_view::npos)
        return false;
    auto second = text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
        return false;
    return is_token_part(text.substr(0, first)) &&
           is_token_part(text.substr(first + 1, second - first - 1)) &&
           is_token_part(text.substr(second + 1));
}

// The stored row as a StoredKey; a value that is not StoredKey JSON is no key.
Result<std::optional<StoredKey>> read_stored(Db& db) {
    auto value = db.query_one<std::vector<unsigned char>>(kSelectSql, kSecretName);
    // Only a failed query is an error; a missing row comes back as success with no key.
    if (!value)
        return fail(value.error().context("read tmdb key"));
    if (!*value)
        return std::optional<StoredKey>();
    const auto& bytes = **value;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return parse_stored_key(text);
}

Result<void> write_stored(Db& db, const StoredKey& key) {
    std::string json = stored_key_json(key);
    // The span only points into json, which therefore has to outlive the run call below.
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(json.data()),
                                         json.size());
    if (auto written = db.run(kUpsertSql, kSecretName, bytes); !written)
        return fail(written.error().context("save tmdb key"));
    return {};
}

}  // namespace

std::optional<KeyForm> parse_key_form(std::string_view text) {
    std::string_view trimmed = trim(text);
    // The length limit applies after trimming, so surrounding blanks don't count towards it.
    if (trimmed.empty() || trimmed.size() > kMaxKeyLength)
        return std::nullopt;
    // The two forms cannot overlap, since a read token contains dots and a hex key cannot. Letter
    // case is kept as given.
    if (trimmed.size() == 32 && std::all_of(trimmed.begin(), trimmed.end(), is_hex_digit))
        return KeyForm{KeyForm::Kind::api_key, std::string(trimmed)};
    if (is_read_token(trimmed))
        return KeyForm{KeyForm::Kind::read_token, std::string(trimmed)};
    return std::nullopt;
}

std::string stored_key_json(const StoredKey& key) {
    nlohmann::ordered_json out;
    out["key"] = key.key;
    out["checkedAt"] = key.checked_at ? nlohmann::ordered_json(*key.checked_at) : nullptr;
    if (key.refused)
        out["refused"] = true;
    // With the replace handler, invalid UTF-8 in the key becomes a replacement character; the
    // default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<StoredKey> parse_stored_key(std::string_view json) {
    // The false argument turns off exceptions, so broken JSON gives a discarded value that the
    // next test catches.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    StoredKey out;
    auto key = doc.find("key");
    if (key == doc.end() || !key->is_string())
        return std::nullopt;
    out.key = key->get<std::string>();
    if (auto at = doc.find("checkedAt"); at != doc.end() && !at->is_null()) {
        // Unsigned has to be tested first, because the library's is_number_integer is true for
        // unsigned numbers as well. A value of 9223372036854775808 is one above the int64 maximum
        // and rejects the whole document, where a plain cast would make it negative. Negative
        // integers take the second branch; fractions and strings are rejected.
        if (at->is_number_unsigned()) {
            auto value = at->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            out.checked_at = static_cast<std::int64_t>(value);
        } else if (at->is_number_integer()) {
            out.checked_at = at->get<std::int64_t>();
        } else {
            return std::nullopt;
        }
    }
    // The mark may be absent, as stored_key_json writes it only when true, but a value that is not
    // a boolean voids the stored key.
    if (auto refused = doc.find("refused"); refused != doc.end()) {
        if (!refused->is_boolean())
            return std::nullopt;
        out.refused = refused->get<bool>();
    }
    return out;
}

// Built from the status alone, so the key text never appears in this output.
std::string key_status_json(const KeyStatus& status) {
    nlohmann::ordered_json out;
    out["set"] = status.set;
    out["checkedAt"] = status.checked_at ? nlohmann::ordered_json(*status.checked_at) : nullptr;
    if (status.refused)
        out["refused"] = true;
    return out.dump();
}

TmdbKey::TmdbKey(Store store) : store_(std::move(store)) {}

Task<Result<std::optional<StoredKey>>> TmdbKey::read() const {
    auto job = [](Db& db) { return read_stored(db); };
    co_return co_await store_.run_blocking(job);
}

Task<Result<void>> TmdbKey::save(std::string key, std::optional<std::int64_t> checked_at) const {
    // Writes false for the refusal mark, so a new key starts usable even if the previous one was
    // refused. The text is stored without a form check; usable() makes that check on reading.
    auto job = [&](Db& db) { return write_stored(db, StoredKey{key, checked_at, false}); };
    co_return co_await store_.run_blocking(job);
}

// Success with no value covers three cases: nothing stored, a refused key, and stored text that
// has neither known form.
Task<Result<std::optional<KeyForm>>> TmdbKey::usable() const {
    auto stored = co_await read();
    if (!stored)
        co_return fail(stored.error());
    if (!*stored || (*stored)->refused)
        co_return std::optional<KeyForm>();
    co_return parse_key_form((*stored)->key);
}

Task<Result<void>> TmdbKey::checked(std::int64_t now_ms) const {
    auto job = [now_ms](Db& db) -> Result<void> {
        auto stored = read_stored(db);
        if (!stored)
            return fail(stored.error());
        // Only the first check is recorded: a key that already has a time is left untouched, its
        // refusal mark included. Reading and writing share one job, so the row is rebuilt from
        // what was just read.
        if (!*stored || (*stored)->checked_at)
            return {};
        return write_stored(db, StoredKey{(*stored)->key, now_ms, false});
    };
    co_return co_await store_.run_blocking(job);
}

Task<Result<void>> TmdbKey::refused() const {
    auto job = [](Db& db) -> Result<void> {
        auto stored = read_stored(db);
        if (!stored)
            return fail(stored.error());
        if (!*stored)
            return {};
        // Copies the stored key so that its text and check time survive; status() can then still
        // report it as set, but refused.
        StoredKey marked = **stored;
        marked.refused = true;
        return write_stored(db, marked);
    };
    co_return co_await store_.run_blocking(job);
}

Task<Result<void>> TmdbKey::clear() const {
    auto job = [](Db& db) -> Result<void> {
        if (auto deleted = db.run(kDeleteSql, kSecretName); !deleted)
            return fail(deleted.error().context("clear tmdb key"));
        return {};
    };
    co_return co_await store_.run_blocking(job);
}

Task<Result<KeyStatus>> TmdbKey::status() const {
    auto stored = co_await read();
    if (!stored)
        co_return fail(stored.error());
    // A row that does not parse also ends here, because read_stored reports it as no key.
    if (!*stored)
        co_return KeyStatus{};
    co_return KeyStatus{true, (*stored)->checked_at, (*stored)->refused};
}

}  // namespace velta::tmdb
