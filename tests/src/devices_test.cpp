/*
 * Tests device pairing against a real store in a temporary directory, then the input cleaning and
 * rate limits around it. A code is started, approved by its user code and polled by its device
 * code; that poll hands out a token and a sync token, and the sync token can claim more devices.
 * The fixture runs each coroutine to its end and unwraps its result, while direct queries on the
 * same store check what was written. Time is passed in as an argument, so tests cross deadlines
 * without sleeping.
 */
#include "devices.hpp"

#include <gtest/gtest.h>
#include <source_protocol/digest.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "run_task.hpp"
#include "temp_dir.hpp"

namespace velta::devices_test {
namespace {

namespace fs = std::filesystem;
using source_protocol::sha256_hex;
using Kind = PollResult::Kind;

// Base time in milliseconds; tests add offsets to it, such as 600'000 for ten minutes.
constexpr int64_t kT0 = 1'700'000'000'000;

using test_io::run_task;

// The value of a successful Result, or the test fails with its error.
template <class T>
T ok(Result<T> r) {
    // ASSERT macros need a function that returns void, so the error is thrown instead; GoogleTest
    // reports an exception that leaves the test body as a failure.
    if (!r)
        throw std::runtime_error(r.error().message);
    return std::move(*r);
}

// GoogleTest builds a new fixture for each test, so no rows carry over from one test to the next.
class DevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = Store::open(dir_.path());
        ASSERT_TRUE(store) << store.error().message;
        store_.emplace(*store);
        // Devices works on the same opened store as store_, which is why query() and count() see
        // its writes.
        devices_.emplace(*store);
    }
    void TearDown() override {
        // Devices is dropped before the store, and both before dir_, which lives until the fixture
        // itself is destroyed.
        devices_.reset();
        store_.reset();
    }

    Devices& devices() { return *devices_; }

    // The arguments bind to ?1, ?2 and so on in order. A failing statement throws from ok()
    // instead of looking like a missing row.
    template <class T, class... A>
    std::optional<T> query(std::string_view sql, const A&... args) {
        return store_->with_connection([&](Db& db) { return ok(db.query_one<T>(sql, args...)); });
    }
    // The argument is pasted into the SQL text, so callers may add a condition, as in "codes WHERE
    // device_code = '...'". An aggregate without GROUP BY yields one row even for an empty table,
    // so the result can be dereferenced.
    int64_t count(std::string_view table) {
        return *query<int64_t>("SELECT count(*) FROM " + std::string(table));
    }

    DeviceCode start(std::optional<std::string> label = std::nullopt,
                     std::optional<std::string> key_hash = std::nullopt, int64_t now = kT0) {
        return ok(run_task(devices().start_code(std::move(label), std::move(key_hash), now)));
    }
    PollResult poll(const std::string& code, int64_t now = kT0) {
        return ok(run_task(devices().poll(code, now)));
    }
    // False means that no code could be approved; a real error throws from ok().
    bool approve(const std::string& user_code, int64_t now = kT0) {
        return ok(run_task(devices().approve(user_code, now)));
    }
    // A paired device: its token and sync token.
    PollResult pair(std::optional<std::string> label, std::optional<std::string> key_hash,
                    int64_t now = kT0) {
        // All three steps run at the same time value, so the new device's created_at equals now.
        auto code = start(std::move(label), std::move(key_hash), now);
        EXPECT_TRUE(approve(code.user_code, now));
        return poll(code.device_code, now);
    }
    std::optional<std::string> claim(const std::string& sync_token,
                                     std::optional<std::string> label,
                                     std::optional<std::string> key_hash, int64_t now = kT0) {
        // The sync token is hashed here because the lookup works on hashes. An unknown token comes
        // back as nullopt, not as an error.
        return ok(run_task(devices().claim_with_sync_token(sha256_hex(sync_token), std::move(label),
                                                           std::move(key_hash), now)));
    }
    std::optional<TokenOwner> by_token(const std::string& token, int64_t now = kT0) {
        return ok(run_task(devices().by_token(sha256_hex(token), now)));
    }

    test_fs::TempDir dir_;
    std::optional<Store> store_;
    std::optional<Devices> devices_;
};

TEST_F(DevicesTest, CodeIsPendingUntilApprovedThenIssuesOnce) {
    auto code = start("Living room", sha256_hex("key"));
    EXPECT_EQ(code.device_code.size(), 43u);
    // The size must hold before going on, since the index and the substr calls below rely on nine
    // characters.
    ASSERT_EQ(code.user_code.size(), 9u);
    EXPECT_EQ(code.user_code[4], '-');
    EXPECT_EQ(code.expires_in, 600u);
    EXPECT_EQ(code.interval, 5u);
    // Only the hash of the device code is stored; the user code without its dash.
    EXPECT_EQ(query<std::string>("SELECT device_code FROM codes"), sha256_hex(code.device_code));
    EXPECT_EQ(count("codes WHERE device_code = '" + code.device_code + "'"), 0);
    // Drops the dash at index 4, so "ABCD-EFGH" would become "ABCDEFGH".
    std::string undashed = code.user_code.substr(0, 4) + code.user_code.substr(5);
    EXPECT_EQ(query<std::string>("SELECT user_code FROM codes"), undashed);

    EXPECT_EQ(poll(code.device_code).kind, Kind::Pending);
    // The owner may type the code in lower case, with a space instead of the dash.
    std::string typed = code.user_code.substr(0, 4) + " " + code.user_code.substr(5);
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : typed)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(approve(typed, kT0 + 1000));
    EXPECT_FALSE(approve(code.user_code, kT0 + 1000)) << "already approved";

    // The tokens are handed out by this poll, not by the approval: created_at is checked below to
    // be kT0 + 2000, the time of the poll.
    auto issued = poll(code.device_code, kT0 + 2000);
    ASSERT_EQ(issued.kind, Kind::Issued);
    EXPECT_EQ(issued.token.size(), 43u);
    EXPECT_EQ(issued.sync_token.size(), 43u);
    EXPECT_NE(issued.token, issued.sync_token);
    EXPECT_EQ(poll(code.device_code, kT0 + 3000).kind, Kind::Expired) << "spent";
    EXPECT_FALSE(approve(code.user_code, kT0 + 3000)) << "spent";

    using Device = std::tuple<std::string, std::optional<std::string>, int64_t,
                              std::optional<std::string>, std::optional<std::string>>;
    // The tuple's fields follow the order of the SELECT list; the columns that may be NULL are
    // optional.
    auto device = query<Device>(
        "SELECT id, label, created_at, device_key_hash, sync_token_id FROM devices WHERE "
        "token_hash = ?1",
        sha256_hex(issued.token));
    ASSERT_TRUE(device);
    const auto& [id, label, created_at, key_hash, sync_id] = *device;
    EXPECT_EQ(id.substr(0, 4), "dev_");
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(label, "Living room");
    EXPECT_EQ(created_at, kT0 + 2000);
    EXPECT_EQ(key_hash, sha256_hex("key"));
    // A device paired by code has no sync_token_id; one added by a claim does.
    EXPECT_EQ(sync_id, std::nullopt);
    // The link runs the other way here: the sync token row names the device it was issued with.
    auto sync = query<std::string>(
        "SELECT id FROM sync_tokens WHERE token_hash = ?1 AND "
        "parent_device_id = ?2",
        sha256_hex(issued.sync_token), id);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->substr(0, 5), "sync_");
    EXPECT_EQ(sync->size(), 17u);
    // No token in clear text anywhere.
    EXPECT_EQ(count("devices WHERE token_hash = '" + issued.token + "'"), 0);
}

TEST_F(DevicesTest, CodesExpireAfterTenMinutes) {
    auto code = start();
    // The limit is inclusive: a code started at kT0 still answers at kT0 + 600'000 and is expired
    // one millisecond later.
    EXPECT_EQ(poll(code.device_code, kT0 + 600'000).kind, Kind::Pending) << "last millisecond";
    EXPECT_EQ(poll(code.device_code, kT0 + 600'001).kind, Kind::Expired);
    EXPECT_FALSE(approve(code.user_code, kT0 + 600'001));
    EXPECT_TRUE(ok(run_task(devices().pending(10, kT0 + 600'001))).empty());

    // An approved code that expires before its poll is not spent either.
    auto late = start(std::nullopt, std::nullopt, kT0 + 1);
    EXPECT_TRUE(approve(late.user_code, kT0 + 1));
    EXPECT_EQ(poll(late.device_code, kT0 + 600'002).kind, Kind::Expired);
    EXPECT_EQ(count("devices"), 0);

    // The next code request sweeps expired codes.
    EXPECT_EQ(count("codes"), 2);
    start(std::nullopt, std::nullopt, kT0 + 700'000);
    EXPECT_EQ(count("codes"), 1);
    // An unknown code gets the same answer as an expired one, so a caller cannot tell them apart.
    EXPECT_EQ(poll("never-issued-code", kT0).kind, Kind::Expired);
}

// However many networks ask, the codes table keeps at most kMaxLiveCodes codes.
TEST_F(DevicesTest, LiveCodesAreBounded) {
    // Inserts 999 codes in one statement. Their expiry of 9000000000000 lies far beyond kT0, so
    // they all count as live.
    store_
        ->with_connection([](Db& db) {
            return db.exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                "INSERT INTO codes (device_code, user_code, created_at, expires_at) "
                "SELECT 'h' || i, 'U' || i, 0, 9000000000000 FROM n");
        })
        .value();
    start();  // the thousandth
    // Calls start_code directly because the start() helper would throw on the refusal that is
    // expected here.
    auto refused = run_task(devices().start_code(std::nullopt, std::nullopt, kT0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::limit);
    // The refused request has left no row behind.
    EXPECT_EQ(count("codes"), kMaxLiveCodes);
    // Expired codes make room again.
    store_->with_connection([](Db& db) { return db.exec("UPDATE codes SET expires_at = 1"); })
        .value();
    // An expiry of 1 is long before kT0, so this request first sweeps all thousand rows and then
    // adds its own, which leaves one.
    start();
    EXPECT_EQ(count("codes"), 1);
}

TEST_F(DevicesTest, SimultaneousPollsOfOneApprovedCodeIssueOneToken) {
    auto code = start();
    ASSERT_TRUE(approve(code.user_code));
    asio::io_context io;
    std::vector<Result<PollResult>> results;
    constexpr int kPolls = 8;
    for (int i = 0; i < kPolls; ++i) {
        // The captures are references to locals that outlive io.run(). One thread runs all the
        // coroutines, so results needs no lock.
        auto one = [&]() -> Task<void> {
            results.push_back(co_await devices().poll(code.device_code, kT0));
        };
        // Passing the lambda itself, not a started task, lets co_spawn keep the closure alive
        // while the coroutine runs. An exception rethrown in the handler leaves io.run() and fails
        // the test.
        asio::co_spawn(io, one, [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    }
    io.run();
    ASSERT_EQ(results.size(), static_cast<size_t>(kPolls));
    int issued = 0;
    for (auto& r : results) {
        ASSERT_TRUE(r) << r.error().message;
        issued += r->kind == Kind::Issued;
        // The code was approved before any poll began, so the seven that lose must see Expired,
        // never Pending.
        EXPECT_NE(r->kind, Kind::Pending);
    }
    EXPECT_EQ(issued, 1);
    EXPECT_EQ(count("devices"), 1);
    EXPECT_EQ(count("sync_tokens"), 1);
}

TEST_F(DevicesTest, ClaimAddsOrRenewsDevicesOfTheSyncToken) {
    auto parent = pair("TV", sha256_hex("tv-key"));
    ASSERT_EQ(parent.kind, Kind::Issued);
    // Lookup is by token, so the id is kept now: the parent's token is replaced further down.
    auto parent_id = by_token(parent.token)->device.id;

    // A new key adds a device created by the claim.
    auto phone = claim(parent.sync_token, "Phone", sha256_hex("phone-key"));
    ASSERT_TRUE(phone);
    auto phone_dev = by_token(*phone);
    ASSERT_TRUE(phone_dev);
    EXPECT_NE(phone_dev->device.id, parent_id);
    EXPECT_EQ(phone_dev->device.label, "Phone");
    EXPECT_TRUE(query<std::string>("SELECT sync_token_id FROM devices WHERE id = ?1",
                                   phone_dev->device.id));

    // The same key again renews that device: same id, new token and label.
    auto again = claim(parent.sync_token, std::nullopt, sha256_hex("phone-key"));
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *phone);
    EXPECT_FALSE(by_token(*phone)) << "the old token is replaced";
    auto renewed = by_token(*again);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->device.id, phone_dev->device.id);
    EXPECT_EQ(renewed->device.label, std::nullopt);

    // The parent's own key renews the parent.
    auto tv = claim(parent.sync_token, "TV again", sha256_hex("tv-key"));
    ASSERT_TRUE(tv);
    EXPECT_EQ(by_token(*tv)->device.id, parent_id);
    EXPECT_FALSE(by_token(parent.token));

    // Without a key every claim adds a device.
    ASSERT_TRUE(claim(parent.sync_token, std::nullopt, std::nullopt));
    ASSERT_TRUE(claim(parent.sync_token, std::nullopt, std::nullopt));
    // The four are the TV, the phone and the two devices without a key; the renewals added none.
    EXPECT_EQ(count("devices"), 4);

    // A key known only from another household's sync token adds a device here.
    auto other = pair("Other", sha256_hex("other-key"));
    ASSERT_TRUE(claim(parent.sync_token, std::nullopt, sha256_hex("other-key")));
    EXPECT_EQ(count("devices"), 6);
    EXPECT_TRUE(by_token(other.token));

    EXPECT_FALSE(claim("not-a-sync-token", std::nullopt, std::nullopt));
}

TEST_F(DevicesTest, RevokeDropsTheDeviceAndItsSyncTokens) {
    auto parent = pair(std::nullopt, std::nullopt);
    auto child = claim(parent.sync_token, std::nullopt, std::nullopt);
    ASSERT_TRUE(child);
    auto parent_id = by_token(parent.token)->device.id;

    // The result tells whether a device was removed, so repeating the call gives false, not an
    // error.
    EXPECT_TRUE(ok(run_task(devices().revoke(parent_id))));
    EXPECT_FALSE(ok(run_task(devices().revoke(parent_id)))) << "already gone";
    EXPECT_FALSE(by_token(parent.token));
    // Zero also shows that the child's claim created no sync token of its own.
    EXPECT_EQ(count("sync_tokens"), 0);
    EXPECT_FALSE(claim(parent.sync_token, std::nullopt, std::nullopt));
    // A device claimed earlier keeps its own token.
    EXPECT_TRUE(by_token(*child));
}

TEST_F(DevicesTest, LastSeenMovesAtMostOnceAMinute) {
    auto paired = pair("TV", std::nullopt);
    // The device has not been seen before, so the first lookup sets last_seen to kT0 + 10.
    auto first = by_token(paired.token, kT0 + 10);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->last_seen_changed);
    EXPECT_EQ(first->device.label, "TV");
    // 59'999 ms after the stored time nothing is written, so the next check still counts from kT0
    // + 10 and moves last_seen at exactly 60'000 ms.
    EXPECT_FALSE(by_token(paired.token, kT0 + 10 + 59'999)->last_seen_changed);
    EXPECT_TRUE(by_token(paired.token, kT0 + 10 + 60'000)->last_seen_changed);
    EXPECT_EQ(query<int64_t>("SELECT last_seen FROM devices"), kT0 + 10 + 60'000);
    EXPECT_FALSE(by_token("unknown"));
}

TEST_F(DevicesTest, PendingListsNewestFirstAndListsDevicesOldestFirst) {
    auto a = start("A", std::nullopt, kT0);
    auto b = start(std::nullopt, std::nullopt, kT0 + 1);
    auto c = start("C", std::nullopt, kT0 + 2);
    // With a limit of 2 and three codes waiting, the oldest, A, is cut off.
    auto pending = ok(run_task(devices().pending(2, kT0 + 3)));
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].user_code, c.user_code);
    EXPECT_EQ(pending[0].label, "C");
    EXPECT_EQ(pending[0].created_at, kT0 + 2);
    EXPECT_EQ(pending[1].user_code, b.user_code);
    EXPECT_EQ(pending[1].label, std::nullopt);

    // Approved and spent codes are no longer pending.
    ASSERT_TRUE(approve(c.user_code, kT0 + 3));
    ASSERT_TRUE(approve(a.user_code, kT0 + 3));
    // A is polled first but with the later time, so the insertion order is A, C while created_at
    // gives C, A. The list below must therefore sort by time.
    ASSERT_EQ(poll(a.device_code, kT0 + 10).kind, Kind::Issued);
    ASSERT_EQ(poll(c.device_code, kT0 + 5).kind, Kind::Issued);
    pending = ok(run_task(devices().pending(10, kT0 + 10)));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].user_code, b.user_code);

    auto listed = ok(run_task(devices().list()));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].label, "C");
    EXPECT_EQ(listed[0].created_at, kT0 + 5);
    // Collecting the token does not count as being seen; only a lookup by token sets last_seen.
    EXPECT_EQ(listed[0].last_seen, std::nullopt);
    EXPECT_EQ(listed[1].label, "A");
    EXPECT_EQ(listed[1].created_at, kT0 + 10);
}

TEST(CleanLabel, KeepsSixtyCharactersOfPrintableTrimmedText) {
    const std::string a60(60, 'a');
    const std::string cyr = "\xD0\x96";  // one character, two bytes
    // 61 characters make 122 bytes. The expected result keeps 120 bytes, which are 60 whole
    // characters, so the limit counts characters and does not split one.
    std::string cyr61;
    for (int i = 0; i < 61; ++i)
        cyr61 += cyr;
    // Control characters are removed wherever they stand, and a label with nothing left becomes
    // nullopt. The literal with \x01 is split because a hex escape would otherwise swallow the
    // letter b after it.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Living room", "Living room"},
        {"  TV  ", "TV"},
        {"a\x01"
         "b\x7f"
         "c\n",
         "abc"},
        {"\t\n  ", std::nullopt},
        {"", std::nullopt},
        {a60 + "b", a60},
        {cyr61, cyr61.substr(0, 120)},
        // Only the first 120 characters are looked at, before trimming.
        {std::string(120, ' ') + "x", std::nullopt},
        {"\xE3\x80\x80TV\xC2\xA0", "TV"},  // Unicode white space
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(clean_label(in), want) << in;
}

TEST(CleanDeviceKeyHash, HashesOnlyPlausibleKeys) {
    // Usable keys have 12 to 64 ASCII letters, digits, dashes or underscores after trimming. The
    // last row has enough bytes, so its characters are what rule it out.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"abcdefghijkl", true},         // 12
        {std::string(64, 'Z'), true},   // 64
        {"  abc-DEF_1234  ", true},     // trimmed first
        {"abcdefghijk", false},         // 11
        {std::string(65, 'a'), false},  // 65
        {"abcdef ghijkl", false},       // inner space
        {"abcdef.ghijkl", false},
        {"\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96", false},  // 12 bytes, not ASCII
    };
    for (const auto& [key, usable] : cases) {
        auto hash = clean_device_key_hash(key);
        EXPECT_EQ(hash.has_value(), usable) << key;
    }
    // The hash covers the trimmed key, so stray spaces around a key still lead to the same device.
    EXPECT_EQ(clean_device_key_hash("  abc-DEF_1234  "), sha256_hex("abc-DEF_1234"));
}

TEST(IsDeviceCode, IsFortyThreeBase64UrlCharacters) {
    // 40 letters and 3 more characters make 43, with both special characters of the URL alphabet.
    // Padding and the plus sign of plain base64 are refused below, although the length fits.
    EXPECT_TRUE(is_device_code(std::string(40, 'a') + "-_9"));
    EXPECT_FALSE(is_device_code(std::string(42, 'a')));
    EXPECT_FALSE(is_device_code(std::string(44, 'a')));
    EXPECT_FALSE(is_device_code(std::string(42, 'a') + "="));
    EXPECT_FALSE(is_device_code(std::string(42, 'a') + "+"));
}

TEST(DeviceLimiter, CountsCodeRequestsPerNetworkAndWindow) {
    DeviceLimiter limits;
    // The twenty requests allowed are spread over 20 ms. The refusal then holds up to kT0 +
    // 599'999 and ends at kT0 + 600'000, ten minutes after the first request.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(limits.allow_code("192.0.2.1", kT0 + i)) << i;
    EXPECT_FALSE(limits.allow_code("192.0.2.1", kT0 + 20));
    EXPECT_TRUE(limits.allow_code("192.0.2.2", kT0 + 20)) << "another network";
    EXPECT_FALSE(limits.allow_code("192.0.2.1", kT0 + 599'999));
    EXPECT_TRUE(limits.allow_code("192.0.2.1", kT0 + 600'000)) << "a new window";
}

TEST(DeviceLimiter, RefusesAfterSixtyMissesUntilTheWindowEnds) {
    DeviceLimiter limits;
    // has_miss is true while the network has misses left, not when one was recorded: after 59 one
    // remains, after the sixtieth none does.
    for (int i = 0; i < 59; ++i)
        limits.count_miss("net", kT0);
    EXPECT_TRUE(limits.has_miss("net", kT0));
    limits.count_miss("net", kT0);
    EXPECT_FALSE(limits.has_miss("net", kT0));
    EXPECT_TRUE(limits.has_miss("other", kT0));
    EXPECT_FALSE(limits.has_miss("net", kT0 + 599'999));
    EXPECT_TRUE(limits.has_miss("net", kT0 + 600'000));
}

TEST(DeviceLimiter, PollsWithinFourSecondsAreTooSoon) {
    DeviceLimiter limits;
    // record_poll returns true when the poll came too soon. A code's first poll has nothing before
    // it to be measured against.
    EXPECT_FALSE(limits.record_poll("code", kT0));
    EXPECT_TRUE(limits.record_poll("code", kT0 + 3'999));
    // The gap from kT0 + 3'999 is exactly 4'000 ms, which is already long enough.
    EXPECT_FALSE(limits.record_poll("code", kT0 + 7'999)) << "4000 ms after the previous poll";
    EXPECT_FALSE(limits.record_poll("other", kT0 + 8'000));
    limits.forget_poll("code");
    // Only 2 ms have passed since the last poll of this code, so without forget_poll this would be
    // too soon.
    EXPECT_FALSE(limits.record_poll("code", kT0 + 8'001)) << "forgotten";
}

TEST(DeviceLimiter, KeepsAtMostTwoThousandCodesDroppingTheOldest) {
    DeviceLimiter limits;
    // All polls carry the same time, so the oldest can only be told by order of arrival: code-0 to
    // code-499 make way for the last 2'000.
    for (int i = 0; i < 2'500; ++i)
        limits.record_poll("code-" + std::to_string(i), kT0);
    EXPECT_EQ(limits.polls_kept(), 2'000u);
    // One millisecond after its first poll this would be too soon if code-0 were still remembered,
    // as the check on code-2499 shows.
    EXPECT_FALSE(limits.record_poll("code-0", kT0 + 1)) << "the oldest was dropped";
    EXPECT_TRUE(limits.record_poll("code-2499", kT0 + 1)) << "the newest is kept";
}

}  // namespace
}  // namespace velta::devices_test
