/*
 * Checks sign_url against fixed signatures and verify_url_status against a table of signatures,
 * expiry times and clocks. The expiry is in seconds and the clock in milliseconds, so the rows sit
 * on both sides of exp * 1000. Rows with unusual expiries get their signature from sign_url
 * itself, which the known answers check separately.
 */
#include "source_protocol/sign.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace source_protocol::sign_test {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kExp = 1700000000;

// Known answers, computed with an independent HMAC implementation.
TEST(SignUrl, KnownAnswers) {
    // This resource and the next differ by the hls: prefix alone, yet their signatures differ, so
    // the prefix is part of what is signed. A signature is 43 characters long, without = padding.
    EXPECT_EQ(sign_url(kSecret, "6a963d8d5b51ef7b", kExp),
              "vnLiPhGKAoexkdq48ZZPZcTZNAP4OpDwJh5LTVtwPiQ");
    EXPECT_EQ(sign_url(kSecret, "hls:6a963d8d5b51ef7b", kExp),
              "43Ags_lLCTbx0HKo26awztgq9DOQkPgv1ob-bLVm3Po");
    EXPECT_EQ(sign_url("", "x", 1), "jjdvwiO0O2Fgn6RoE0r7J-p_7eQvM6qyoqKojH7IJEc");
}

// Returns a text that is sure to differ at `i`: an A becomes B, and another character becomes A.
// `i` must be below s.size().
std::string with_char_changed(std::string s, std::size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
}

TEST(VerifyUrlStatus, Table) {
    // Last valid millisecond: 1700000000 * 1000 - 1 = 1699999999999. One later the link is
    // Expired.
    constexpr std::int64_t kBefore = kExp * 1000 - 1;
    // 9223372036854775, the largest expiry whose product with 1000 still fits in 64 bits; one more
    // would pass 9223372036854775807 and is expected to be Invalid.
    constexpr std::int64_t kLargestExp = std::numeric_limits<std::int64_t>::max() / 1000;
    const std::string good = "vnLiPhGKAoexkdq48ZZPZcTZNAP4OpDwJh5LTVtwPiQ";
    struct Row {
        const char* what;
        std::string_view secret;
        std::string resource;
        std::string sig;
        std::int64_t exp;
        std::int64_t now_ms;
        SignStatus expected;
    };
    // A bad signature outranks expiry: the row that has both expects Invalid. The rows for exp 0
    // and -5 carry matching signatures and a clock before their expiry, so the exp value alone
    // causes the refusal.
    const Row rows[] = {
        {"valid", kSecret, "6a963d8d5b51ef7b", good, kExp, kBefore, SignStatus::Valid},
        {"exp is the current second", kSecret, "6a963d8d5b51ef7b", good, kExp, kExp * 1000,
         SignStatus::Expired},
        {"long expired", kSecret, "6a963d8d5b51ef7b", good, kExp, kExp * 2000, SignStatus::Expired},
        {"first char differs", kSecret, "6a963d8d5b51ef7b", with_char_changed(good, 0), kExp,
         kBefore, SignStatus::Invalid},
        {"last char differs", kSecret, "6a963d8d5b51ef7b", with_char_changed(good, 42), kExp,
         kBefore, SignStatus::Invalid},
        {"one shorter", kSecret, "6a963d8d5b51ef7b", good.substr(0, 42), kExp, kBefore,
         SignStatus::Invalid},
        {"one longer", kSecret, "6a963d8d5b51ef7b", good + "A", kExp, kBefore, SignStatus::Invalid},
        {"empty", kSecret, "6a963d8d5b51ef7b", "", kExp, kBefore, SignStatus::Invalid},
        {"padded", kSecret, "6a963d8d5b51ef7b", good + "=", kExp, kBefore, SignStatus::Invalid},
        {"other exp", kSecret, "6a963d8d5b51ef7b", good, kExp + 1, kBefore, SignStatus::Invalid},
        {"other resource", kSecret, "hls:6a963d8d5b51ef7b", good, kExp, kBefore,
         SignStatus::Invalid},
        {"other secret", "0123456789abcdef0123456789abcdeF", "6a963d8d5b51ef7b", good, kExp,
         kBefore, SignStatus::Invalid},
        {"bad and expired", kSecret, "6a963d8d5b51ef7b", with_char_changed(good, 5), kExp,
         kExp * 1000, SignStatus::Invalid},
        {"exp 0", kSecret, "r", sign_url(kSecret, "r", 0), 0, -1, SignStatus::Invalid},
        {"exp negative", kSecret, "r", sign_url(kSecret, "r", -5), -5, -10000, SignStatus::Invalid},
        {"exp 1", kSecret, "r", sign_url(kSecret, "r", 1), 1, 999, SignStatus::Valid},
        {"largest exp", kSecret, "r", sign_url(kSecret, "r", kLargestExp), kLargestExp, 0,
         SignStatus::Valid},
        {"exp * 1000 overflows", kSecret, "r", sign_url(kSecret, "r", kLargestExp + 1),
         kLargestExp + 1, 0, SignStatus::Invalid},
        {"largest int64 exp", kSecret, "r",
         sign_url(kSecret, "r", std::numeric_limits<std::int64_t>::max()),
         std::numeric_limits<std::int64_t>::max(), 0, SignStatus::Invalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(verify_url_status(row.secret, row.resource, row.sig, row.exp, row.now_ms),
                  row.expected);
    }
}

}  // namespace
}  // namespace source_protocol::sign_test
