// The owner password (scrypt), sessions in the store, the log-in limits, and
// the owner settings applied at start.
#include "owner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "background_process.hpp"
#include "http_client.hpp"

#include "run_task.hpp"

#include "temp_dir.hpp"

namespace velta::owner_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kDayMs = 86'400'000;
// A fixed start in milliseconds. Tests pass the time into each call, so days and hours go by
// without waiting.
constexpr int64_t kT0 = 1'700'000'000'000;

using test_io::run_task;

// Temporary folders named after this test file.
class TempDir : public test_fs::TempDir {
  public:
    TempDir() : test_fs::TempDir("velta-owner") {}
};

std::vector<unsigned char> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Reads two digits per byte; an odd last digit is ignored, and stoi throws on a pair that does not
// start with a hex digit.
std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

TEST(OwnerPassword, ShapeCountsCharactersNotBytes) {
    struct Case {
        std::string password;
        bool ok;
    };
    // The limits are 8 and 128, both allowed. Counting bytes would get two cases wrong: seven "é"
    // are 14 bytes and would pass, and 128 emoji are 512 bytes and would be refused.
    const std::vector<Case> cases = {
        {"", false},
        {"seven77", false},
        {"eight888", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {repeat("é", 8), true},    // 16 bytes
        {repeat("é", 7), false},   // 14 bytes
        {repeat("😀", 128), true},  // 512 bytes
        {repeat("😀", 129), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_password_shape(c.password), c.ok) << c.password;
}

// RFC 7914 section 12, the first two test vectors.
const std::string kEmptyVector =
    "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
    "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906";
const std::string kNaClVector =
    "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
    "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640";

TEST(OwnerPassword, VerifiesWithTheStoredParametersAndRefusesBadOnes) {
    // The values after the salt are n, r, p and key_len. The 128 hex digits of the vector decode
    // to 64 bytes, which matches key_len.
    const StoredPassword nacl{from_hex(kNaClVector), bytes("NaCl"), 1024, 8, 16, 64};
    EXPECT_TRUE(derive_and_compare("password", nacl));

    const StoredPassword empty{from_hex(kEmptyVector), {}, 16, 1, 1, 64};
    EXPECT_TRUE(derive_and_compare("", empty));
    // Each call changes a fresh copy of the vector that was just accepted and keeps the right
    // password, so the one change is what causes the refusal.
    auto with = [&](auto change) {
        StoredPassword s = empty;
        change(s);
        return derive_and_compare("", s);
    };
    EXPECT_FALSE(derive_and_compare("x", empty));
    // Flips a single bit in the last byte, so a comparison that stopped early would wrongly accept
    // it.
    EXPECT_FALSE(with([](StoredPassword& s) { s.hash.back() ^= 1; }));
    EXPECT_FALSE(with([](StoredPassword& s) { s.salt = bytes("s"); }));
    // A valid n, but not the one the hash was made with: the derivation runs and gives another
    // result.
    EXPECT_FALSE(with([](StoredPassword& s) { s.n = 32; }));
    EXPECT_FALSE(with([](StoredPassword& s) { s.n = 24; }));  // not a power of two
    EXPECT_FALSE(with([](StoredPassword& s) { s.n = 1; }));
    EXPECT_FALSE(with([](StoredPassword& s) { s.n = -16; }));
    EXPECT_FALSE(with([](StoredPassword& s) { s.key_len = 0; }));
    EXPECT_FALSE(with([](StoredPassword& s) { s.key_len = 129; }));
    EXPECT_FALSE(with([](StoredPassword& s) { s.hash.pop_back(); }));  // length differs
    EXPECT_FALSE(with([](StoredPassword& s) { s.r = 0; }));
    // scrypt needs about 128 * n * r bytes, here 128 * 2^24 * 1 = 2 GiB. The defaults checked in
    // the next test, n 32768 and r 8, need 32 MiB.
    EXPECT_FALSE(with([](StoredPassword& s) { s.n = int64_t{1} << 24; }));  // over 64 MiB
}

TEST(OwnerPassword, NewPasswordsGetTheDefaultParametersAndTheirOwnSalt) {
    auto a = derive_new("correct horse");
    auto b = derive_new("correct horse");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->n, 32768);
    EXPECT_EQ(a->r, 8);
    EXPECT_EQ(a->p, 1);
    EXPECT_EQ(a->key_len, 32);
    EXPECT_EQ(a->hash.size(), 32u);
    EXPECT_EQ(a->salt.size(), 16u);
    // The password is the same both times, so only the salt can make the two hashes differ.
    EXPECT_NE(a->salt, b->salt);
    EXPECT_NE(a->hash, b->hash);
    EXPECT_TRUE(derive_and_compare("correct horse", *a));
}

class OwnerStoreTest : public ::testing::Test {
  protected:
    OwnerStoreTest() : store_(Store::open(dir_.path()).value()), owner_(store_) {}

    // Stands in for a token's hash; readable names are enough, as these tests look sessions up by
    // the same string they opened them with.
    std::string hash(int i) { return "session-" + std::to_string(i); }
    // Not a pure read: a check can move the session's last_seen forward or delete an expired
    // session, so the order and times of checks are part of a test.
    std::optional<SessionCheck> check(int i, int64_t now) {
        return run_task(owner_.check_session(hash(i), now)).value();
    }
    // Goes through check(), so it can refresh or delete the session too.
    bool alive(int i, int64_t now) { return check(i, now).has_value(); }
    void open(int i, int64_t now) { ASSERT_TRUE(run_task(owner_.open_session(hash(i), now))); }
    // Counts the rows themselves, without a check that could change them. A session that has
    // expired but is not yet deleted still counts.
    int64_t sessions() {
        return store_.with_connection([](Db& db) {
            return db.query_one<int64_t>("SELECT count(*) FROM owner_sessions").value().value();
        });
    }

    // The order of these members matters: store_ opens inside dir_, and owner_ is built on store_.
    // Destruction runs the other way round.
    TempDir dir_;
    Store store_;
    Owner owner_;
};

TEST_F(OwnerStoreTest, PasswordIsSetFirstThenReplaced) {
    EXPECT_EQ(run_task(owner_.verify("first-password")).value(), PasswordCheck::no_password);
    EXPECT_FALSE(run_task(owner_.password_set()).value());
    EXPECT_TRUE(run_task(owner_.set_first("first-password")).value());
    // A password that is already there is not an error: the call succeeds with false and leaves
    // the first one in place, as the verify below shows.
    EXPECT_FALSE(run_task(owner_.set_first("other-password")).value()) << "only the first";
    EXPECT_TRUE(run_task(owner_.password_set()).value());
    EXPECT_EQ(run_task(owner_.verify("first-password")).value(), PasswordCheck::right);

    ASSERT_TRUE(run_task(owner_.replace_password("second-password")));
    EXPECT_EQ(run_task(owner_.verify("second-password")).value(), PasswordCheck::right);
    EXPECT_EQ(run_task(owner_.verify("first-password")).value(), PasswordCheck::wrong);
}

TEST_F(OwnerStoreTest, CheckRefreshesAfterADayAndDropsAfterThirtyDays) {
    EXPECT_FALSE(check(0, kT0));
    open(0, kT0);
    struct Step {
        int64_t at;
        std::optional<bool> refreshed;  // nothing: no session
    };
    // Each step sees the last_seen that the step before left.
    const std::vector<Step> steps = {
        {kT0 + 1000, false},
        {kT0 + kDayMs - 1, false},
        {kT0 + kDayMs, true},  // last_seen is now kT0 + kDayMs
        {kT0 + kDayMs + 1, false},
        {kT0 + 31 * kDayMs - 1, true},          // 30 days less 1 ms idle: refreshed, not dropped
        {kT0 + 61 * kDayMs - 1, std::nullopt},  // exactly 30 days idle
        {kT0 + 31 * kDayMs, std::nullopt},      // deleted, so gone at any time
    };
    for (const auto& s : steps) {
        auto got = check(0, s.at);
        EXPECT_EQ(got.has_value(), s.refreshed.has_value()) << s.at - kT0;
        // `refreshed` is compared only when both sides have a session; a mismatch in that was
        // reported just above.
        if (got && s.refreshed) {
            EXPECT_EQ(got->refreshed, *s.refreshed) << s.at - kT0;
        }
    }
    // No session was opened after the first, so it was the check that deleted the row.
    EXPECT_EQ(sessions(), 0);
}

TEST_F(OwnerStoreTest, TheTwentyFirstSessionEvictsTheLeastRecentlySeen) {
    for (int i = 0; i < 20; ++i)
        open(i, kT0 + i);
    // Session 0 is the oldest but was used since; session 1 is now the least recently seen.
    ASSERT_TRUE(check(0, kT0 + 2 * kDayMs)->refreshed);
    // The check above had to come at least a day after opening, since an earlier one would not
    // have moved last_seen. Nobody has been idle for more than about two days here, so it is the
    // limit of 20 that removes session 1, not the 30-day rule.
    open(20, kT0 + 2 * kDayMs + 1);
    EXPECT_EQ(sessions(), 20);
    const int64_t now = kT0 + 2 * kDayMs + 2;
    EXPECT_FALSE(alive(1, now));
    for (int i : {0, 2, 19, 20})
        EXPECT_TRUE(alive(i, now)) << i;
}

TEST_F(OwnerStoreTest, OpeningASessionSweepsIdleOnes) {
    open(0, kT0);
    open(1, kT0 + kDayMs);
    // At this moment session 0 has been idle for 30 days and 1 ms and goes; session 1 has been
    // idle for 29 days and 1 ms and stays.
    open(2, kT0 + 30 * kDayMs + 1);
    // Counted before any check, so the deletion can only come from opening session 2.
    EXPECT_EQ(sessions(), 2);
    EXPECT_TRUE(alive(1, kT0 + 30 * kDayMs + 2));
}

TEST_F(OwnerStoreTest, ClosingSessions) {
    for (int i = 0; i < 4; ++i)
        open(i, kT0);
    ASSERT_TRUE(run_task(owner_.close_session(hash(3))));
    EXPECT_EQ(sessions(), 3);
    // The session named is the one that stays: 0 and 2 are closed here, 3 was closed before.
    ASSERT_TRUE(run_task(owner_.close_others(hash(1))));
    EXPECT_EQ(sessions(), 1);
    EXPECT_TRUE(alive(1, kT0));
    ASSERT_TRUE(run_task(owner_.close_all()));
    EXPECT_EQ(sessions(), 0);
}

TEST_F(OwnerStoreTest, StartUpSettingsAndTheirLines) {
    using Lines = std::vector<std::string>;
    // Gives the lines to print at start, in order, or an error when the password has the wrong
    // shape.
    auto apply = [&](std::string password, bool reset) {
        return run_task(apply_owner_settings(owner_, std::move(password), reset));
    };
    const std::string cleared =
        "owner password cleared and every session dropped (HOME_SERVER_RESET_PASSWORD): set it "
        "again from the home network, or with HOME_SERVER_PASSWORD";
    const std::string set = "owner password set from HOME_SERVER_PASSWORD";
    const std::string replaced =
        "owner password replaced from HOME_SERVER_PASSWORD and every session dropped";

    auto too_short = apply("seven77", false);
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().message, "HOME_SERVER_PASSWORD must be 8\u2013128 characters");
    // An empty password means that none was configured, so it is accepted without a line, although
    // it would fail the shape check.
    EXPECT_EQ(apply("", false).value(), Lines{});

    // The line says "set", not "replaced", which also shows that the refused password above was
    // not stored.
    EXPECT_EQ(apply("first-password", false).value(), Lines{set});
    open(0, kT0);
    // A server restarted with the same setting must not log its owner out, so an unchanged
    // password leaves sessions alone and prints nothing.
    EXPECT_EQ(apply("first-password", false).value(), Lines{}) << "the same password";
    EXPECT_TRUE(alive(0, kT0));
    EXPECT_EQ(apply("second-password", false).value(), Lines{replaced});
    EXPECT_EQ(sessions(), 0);

    open(1, kT0);
    EXPECT_EQ(apply("", true).value(), Lines{cleared});
    EXPECT_FALSE(run_task(owner_.password_set()).value());
    EXPECT_EQ(sessions(), 0);
    // The reset comes before the new password, so the second line is "set" rather than "replaced".
    // The cleared line appears even though the call above had already removed the password.
    EXPECT_EQ(apply("third-password", true).value(), (Lines{cleared, set}));
    EXPECT_EQ(run_task(owner_.verify("third-password")).value(), PasswordCheck::right);
}

TEST(OwnerAccessGuard, ThreeWindows) {
    OwnerAccessGuard guard;
    const std::string a = "10.0.0.1", b = "10.0.0.2";
    for (int i = 0; i < 5; ++i) {
        // Asking does not use up an attempt; only record_fail counts. The fifth try is still
        // allowed after four failures.
        EXPECT_TRUE(guard.is_open(a, true, kT0)) << i;
        guard.record_fail(a, true, kT0);
    }
    // The minute runs from the failures, not from the clock: kT0 lies 20 seconds into a clock
    // minute, so a window tied to the clock would have reopened by now.
    EXPECT_FALSE(guard.is_open(a, true, kT0 + 59'999));
    EXPECT_TRUE(guard.is_open(b, true, kT0));
    EXPECT_TRUE(guard.is_open(a, true, kT0 + 60'000)) << "a new minute";

    // Five a minute for four minutes reach the hourly limit of 20.
    for (int minute = 1; minute < 4; ++minute)
        for (int i = 0; i < 5; ++i)
            guard.record_fail(a, true, kT0 + minute * 60'000);
    // 5 failures at the start and 15 in the next three minutes make 20. The fourth minute has none
    // of its own, so only the hourly window can refuse here.
    EXPECT_FALSE(guard.is_open(a, true, kT0 + 4 * 60'000));
    EXPECT_TRUE(guard.is_open(a, true, kT0 + 3'600'000));

    // Sixty failures from sixty home networks close the door at home for a minute.
    OwnerAccessGuard all;
    for (int i = 0; i < 60; ++i) {
        EXPECT_TRUE(all.is_open("10.1.0." + std::to_string(i), true, kT0)) << i;
        all.record_fail("10.1.0." + std::to_string(i), true, kT0);
    }
    // This network has no failures of its own, so the refusal comes from the window shared by all
    // networks.
    EXPECT_FALSE(all.is_open("10.2.0.1", true, kT0));
    EXPECT_TRUE(all.is_open("10.2.0.1", true, kT0 + 60'000));
}

// The global window counts home-network and internet clients apart: however
// many strangers fail, the owner at home can still try, and the other way round.
TEST(OwnerAccessGuard, StrangersCannotLockOutTheHomeNetwork) {
    struct Case {
        const char* name;
        bool fails_from_home;  // the side that fails 60 times from 60 networks
        bool probe_from_home;  // the side of a fresh network that tries next
        bool open;
    };
    const Case cases[] = {
        {"internet floods, home tries", false, true, true},
        {"internet floods, internet tries", false, false, false},
        {"home floods, internet tries", true, false, true},
        {"home floods, home tries", true, true, false},
    };
    // Each case gets a new guard, so failures do not carry over from one to the next.
    for (const Case& c : cases) {
        OwnerAccessGuard guard;
        // One failure per network stays far below the limit of five for a single network, which
        // leaves the shared window as the only one that can close.
        for (int i = 0; i < 60; ++i)
            guard.record_fail((c.fails_from_home ? "10.9.0." : "203.0.113.") + std::to_string(i),
                              c.fails_from_home, kT0);
        const std::string probe = c.probe_from_home ? "192.168.1.20" : "198.51.100.20";
        EXPECT_EQ(guard.is_open(probe, c.probe_from_home, kT0 + 59'999), c.open) << c.name;
        EXPECT_TRUE(guard.is_open(probe, c.probe_from_home, kT0 + 60'000)) << c.name;
    }
    // A network's own windows are the same on either side.
    OwnerAccessGuard guard;
    for (int i = 0; i < 5; ++i)
        guard.record_fail("203.0.113.9", false, kT0);
    // Five failures close this network as they would at home. The neighbouring address stays open:
    // it has no failures, and five are far from the shared limit of 60.
    EXPECT_FALSE(guard.is_open("203.0.113.9", false, kT0));
    EXPECT_TRUE(guard.is_open("203.0.113.10", false, kT0));
}

// The real binary with the owner password settings in its environment.
struct Binary {
    // Constructing the object starts the process. Port 0 lets the system pick a free one, so test
    // runs do not collide.
    Binary(const fs::path& data, std::vector<std::string> env)
        : process({VELTA_BINARY, "--headless", "--host", "127.0.0.1", "--port", "0", "--data",
                   data.string()},
                  with_base(data, std::move(env))) {}
    // Static because it runs while `process` is being initialised, before the object is complete.
    static std::vector<std::string> with_base(const fs::path& data, std::vector<std::string> env) {
        env.push_back("HOME=" + data.string());
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("HOME_SERVER_RESCAN_MIN=0");
        return env;
    }
    // Standard output up to and without the listening line.
    std::vector<std::string> lines_before_listening() {
        std::vector<std::string> lines;
        // Accepts any port number but pins the version, so a version change has to be made here
        // too.
        static const std::regex listening(
            "^velta-home 0\\.1\\.0 listening on 127\\.0\\.0\\.1:[0-9]+$");
        // The loop also ends when no line arrives within 30 seconds. That records a failure with
        // the standard error text and still returns the lines read so far.
        while (auto line = process.out_line(30s)) {
            if (std::regex_match(*line, listening))
                return lines;
            lines.push_back(*line);
        }
        ADD_FAILURE() << "no listening line; stderr: " << process.all_err();
        return lines;
    }
    // A process that has not ended after 10 seconds gives -1, which cannot equal the expected exit
    // code 0.
    int stop() {
        process.signal(SIGTERM);
        return process.wait(10s).value_or(-1);
    }

    test_process::Background process;
};

TEST(OwnerStartUp, BinaryPrintsItsLinesAndRefusesABadPassword) {
    TempDir dir;
    // This process must exit by itself with code 1 and write only to standard error, so nothing
    // stops it here.
    Binary too_short(dir.path(), {"HOME_SERVER_PASSWORD=seven77"});
    EXPECT_EQ(too_short.process.wait(30s), std::optional<int>(1));
    EXPECT_EQ(too_short.process.all_err(), "HOME_SERVER_PASSWORD must be 8\u2013128 characters\n");
    EXPECT_EQ(too_short.process.all_out(), "");

    {
        // Runs on the same data folder as the refused start; "set" rather than "replaced" shows
        // that start stored no password. The block ends this process before the next one opens the
        // folder.
        Binary set(dir.path(), {"HOME_SERVER_PASSWORD=first-password"});
        EXPECT_EQ(set.lines_before_listening(),
                  std::vector<std::string>{"owner password set from HOME_SERVER_PASSWORD"});
        EXPECT_EQ(set.stop(), 0);
    }
    // Started without a password setting, so it clears the one the run before stored and puts none
    // in its place.
    Binary reset(dir.path(), {"HOME_SERVER_RESET_PASSWORD=true"});
    EXPECT_EQ(reset.lines_before_listening(),
              std::vector<std::string>{
                  "owner password cleared and every session dropped (HOME_SERVER_RESET_PASSWORD): "
                  "set it again from the home network, or with HOME_SERVER_PASSWORD"});
    // A stop during the start scan would end it, and log that.
    EXPECT_EQ(reset.process.out_line(), "scan (start): 0 files, 0 new, 0 gone");
    EXPECT_EQ(reset.stop(), 0);
    // Read after the exit, so it covers the shutdown as well as the start.
    EXPECT_EQ(reset.process.all_err(), "");
}

}  // namespace
}  // namespace velta::owner_test
