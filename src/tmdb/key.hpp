// The owner's TMDB credential: which kind of credential a text is, and its
// stored state (the "tmdb_key" row of the secrets table).
#pragma once

#include "error.hpp"
#include "store.hpp"
#include "task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta::tmdb {

// A v3 API key (32 hexadecimal digits) or a v4 read access token (three
// dot-separated parts of more than 9 letters, digits, "-" or "_").
struct KeyForm {
    enum class Kind { api_key, read_token };
    Kind kind = Kind::api_key;
    std::string text;  // trimmed
    bool operator==(const KeyForm&) const = default;
};

// Nothing for a text that is neither (empty, longer than 2048 characters).
std::optional<KeyForm> parse_key_form(std::string_view text);

struct StoredKey {
    std::string key;                         // as entered
    std::optional<std::int64_t> checked_at;  // Unix ms of the first successful check
    bool refused = false;                    // TMDB answered 401 for it
    bool operator==(const StoredKey&) const = default;
};

// {"key":…,"checkedAt":…|null[,"refused":true]}
std::string stored_key_json(const StoredKey& key);
// Nothing for text that is not that JSON.
std::optional<StoredKey> parse_stored_key(std::string_view json);

struct KeyStatus {
    bool set = false;
    std::optional<std::int64_t> checked_at;
    bool refused = false;
    bool operator==(const KeyStatus&) const = default;
};
// {"set":…,"checkedAt":…|null[,"refused":true]}
std::string key_status_json(const KeyStatus& status);

// The stored key; every operation is one statement on the store's blocking pool.
class TmdbKey {
  public:
    explicit TmdbKey(Store store);

    Task<Result<std::optional<StoredKey>>> read() const;
    // Stores {key, checked_at, not refused}, replacing what was stored.
    Task<Result<void>> save(std::string key, std::optional<std::int64_t> checked_at) const;
    // The stored key's form when one is stored, not refused and well formed.
    Task<Result<std::optional<KeyForm>>> usable() const;
    // Sets checkedAt when a key is stored without one.
    Task<Result<void>> checked(std::int64_t now_ms) const;
    // Marks the stored key refused.
    Task<Result<void>> refused() const;
    Task<Result<void>> clear() const;
    Task<Result<KeyStatus>> status() const;

  private:
    Store store_;
};

}  // namespace velta::tmdb
