// Paired devices: the pairing codes a device asks for, the device and sync
// tokens they turn into, and the pairing rate limits. Only SHA-256 hashes of
// codes and tokens are ever stored.
#pragma once

#include "error.hpp"
#include "store.hpp"
#include "task.hpp"

#include <source_protocol/rate_limit.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velta {

// Lifetime of a pairing code, and the poll interval devices are told.
inline constexpr int64_t kCodeLifetimeMs = 600'000;
inline constexpr uint64_t kPollIntervalSec = 5;

// A new pairing code, as handed to the device.
struct DeviceCode {
    std::string device_code;  // 43-character secret; stored as its hash only
    std::string user_code;    // with the dash: ABCD-EFGH
    uint64_t expires_in = kCodeLifetimeMs / 1000;
    uint64_t interval = kPollIntervalSec;
};

struct PollResult {
    enum class Kind { Pending, Expired, Issued };
    Kind kind = Kind::Expired;
    std::string token;       // Issued only
    std::string sync_token;  // Issued only
};

// The device behind a request.
struct DeviceInfo {
    std::string id;
    std::optional<std::string> label;
};

// A device found by its token; `last_seen_changed` when the lookup moved its
// last-seen time (callers then tell the owner page).
struct TokenOwner {
    DeviceInfo device;
    bool last_seen_changed = false;
};

// A code waiting for the owner's approval.
struct PendingRequest {
    std::string user_code;  // with the dash
    std::optional<std::string> label;
    int64_t created_at = 0;
};

struct ListedDevice {
    std::string id;
    std::optional<std::string> label;
    int64_t created_at = 0;
    std::optional<int64_t> last_seen;
};

// The device registry over the store. Each operation is one unit of work on
// the store's blocking pool, holding the connection for its whole duration;
// times are milliseconds since the Unix epoch. Copies share the store.
inline constexpr int64_t kMaxLiveCodes = 1000;

class Devices {
  public:
    explicit Devices(Store store) : store_(std::move(store)) {}

    // Drops expired codes, then stores a new one (a user-code collision is
    // retried, five attempts in all). With kMaxLiveCodes codes kept already, the
    // error has kind `limit`: however many networks ask, the table stays bounded.
    Task<Result<DeviceCode>> start_code(std::optional<std::string> label,
                                        std::optional<std::string> key_hash, int64_t now) const;

    // Spends an approved code once: of several polls of one approved code
    // exactly one gets Issued, the others Expired.
    Task<Result<PollResult>> poll(std::string code, int64_t now) const;

    // A new device token for the holder of a sync token whose parent device
    // still exists; nothing when there is none. A key hash matching a device of
    // the same sync token (or the parent itself) renews that device instead of
    // adding one.
    Task<Result<std::optional<std::string>>> claim_with_sync_token(
        std::string sync_hash, std::optional<std::string> label,
        std::optional<std::string> key_hash, int64_t now) const;

    // The device with that token hash; moves `last_seen` at most once a minute.
    Task<Result<std::optional<TokenOwner>>> by_token(std::string token_hash, int64_t now) const;

    // Approves a pending, unexpired code; `user_code` may carry dashes, spaces
    // and lower case. True when a code was approved.
    Task<Result<bool>> approve(std::string user_code, int64_t now) const;

    // Pending codes, newest first, at most `limit`.
    Task<Result<std::vector<PendingRequest>>> pending(int64_t limit, int64_t now) const;

    // Every device, oldest first.
    Task<Result<std::vector<ListedDevice>>> list() const;

    // Deletes the device and the sync tokens it handed out (devices that were
    // claimed with them keep their own tokens). True when a device was deleted.
    Task<Result<bool>> revoke(std::string id) const;

  private:
    Store store_;
};

// At most the first 120 characters, without control characters, trimmed, at
// most 60 characters; nothing when empty.
std::optional<std::string> clean_label(std::string_view text);

// The sha256_hex of a usable device key (12 to 64 of A-Z a-z 0-9 "-" "_" once
// trimmed), else nothing.
std::optional<std::string> clean_device_key_hash(std::string_view key);

// Exactly 43 characters of A-Z a-z 0-9 "-" "_".
bool is_device_code(std::string_view text);

// In-memory limits of the pairing endpoints, per client network: code
// requests, failed token and claim attempts (misses), and the last poll time
// of each device code. Thread-safe; empty at every start.
class DeviceLimiter {
  public:
    static constexpr int64_t kWindowMs = 600'000;
    static constexpr uint64_t kMaxCodes = 20;   // code requests per window
    static constexpr uint64_t kMaxMisses = 60;  // misses per window
    static constexpr int64_t kSlowDownMs = 4'000;
    static constexpr size_t kMaxPolls = 2'000;  // device codes remembered

    DeviceLimiter();
    DeviceLimiter(const DeviceLimiter&) = delete;
    DeviceLimiter& operator=(const DeviceLimiter&) = delete;

    // Counts a code request; false once the window holds more than 20.
    bool allow_code(const std::string& network, int64_t now);
    // False once the window holds 60 misses.
    bool has_miss(const std::string& network, int64_t now);
    void count_miss(const std::string& network, int64_t now);

    // Stores `now` as the code's last poll; true when the previous poll of
    // this code came less than 4 s earlier.
    bool record_poll(const std::string& code, int64_t now);
    void forget_poll(const std::string& code);
    // Codes whose poll time is kept (for tests of the bound).
    size_t polls_kept();

  private:
    struct Poll {
        int64_t at = 0;
        uint64_t seq = 0;  // matches the order entry that added it
    };

    std::mutex codes_mutex_;
    source_protocol::FixedWindows codes_;
    std::mutex misses_mutex_;
    source_protocol::FixedWindows misses_;
    std::mutex polls_mutex_;
    std::unordered_map<std::string, Poll> polls_;
    std::deque<std::pair<std::string, uint64_t>> poll_order_;
    uint64_t next_seq_ = 0;
};

}  // namespace velta
