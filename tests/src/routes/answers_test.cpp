/*
 * Table-driven checks of the helpers that decide how much of a request to believe: which address
 * the server goes by, whether a page is its own, who the client is and whether a signed link still
 * holds. Each case builds its headers or query by hand and calls the helper directly, with no
 * server or router involved. An absent optional means the header is not sent at all, which is kept
 * apart from an empty value. The time is passed in as a constant, so the expiry results do not
 * depend on the clock. The last test covers the shared answer for internal failures.
 */
#include "routes/answers.hpp"

#include <gtest/gtest.h>
#include <source_protocol/sign.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velta::routes::answers_test {
namespace {

// In milliseconds, while the exp of a link is in seconds; hence the division by 1000 wherever a
// link is signed below.
constexpr int64_t kNow = 1'700'000'000'000;

std::string body_of(const http::Response& res) {
    return std::get<std::string>(res.body);
}

TEST(BaseOf, PrefersThePublicUrlThenAPlausibleHost) {
    // 96 letters plus ".lan" make 100 characters, the longest host these cases accept; the next
    // string has 101 and falls back to localhost.
    const std::string h100 = std::string(96, 'a') + ".lan";
    const std::string h101 = std::string(97, 'a') + ".lan";
    struct Case {
        std::optional<std::string> host;
        std::string public_url;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"192.168.1.5:8420", "", "http://192.168.1.5:8420"},
        {"[::1]:8420", "", "http://[::1]:8420"},
        {"192.168.1.5:8420", "https://tv.example.com//", "https://tv.example.com"},
        {"192.168.1.5", "https://tv.example.com/base/", "https://tv.example.com/base"},
        {h100, "", "http://" + h100},
        {h101, "", "http://localhost"},
        {"", "", "http://localhost"},
        {std::nullopt, "", "http://localhost"},
        {"evil.com/path", "", "http://localhost"},
        {"evil.com@x", "", "http://localhost"},
        {"caf\xC3\xA9.lan", "", "http://localhost"},
        {"bad\xFF", "", "http://localhost"},
    };
    for (const auto& c : cases) {
        http::Headers h;
        if (c.host)
            h.add("Host", *c.host);
        EXPECT_EQ(base_of(h, c.public_url), c.want) << c.host.value_or("(none)");
    }
}

TEST(IsOwnPage, AcceptsOnlyTheServersOwnHostAndOrigin) {
    struct Case {
        std::optional<std::string> host;
        // Absent when the request carries no Origin; the Host alone then decides.
        std::optional<std::string> origin;
        std::string public_url;
        bool want;
    };
    const std::vector<Case> cases = {
        // Home-network names, IP literals and single labels.
        {"media.lan", std::nullopt, "", true},
        {"nas.local:8420", std::nullopt, "", true},
        {"box.home.arpa", std::nullopt, "", true},
        {"box.internal", std::nullopt, "", true},
        {"192.168.1.5:8080", std::nullopt, "", true},
        {"[::1]:8420", std::nullopt, "", true},
        {"localhost:8420", std::nullopt, "", true},
        {"mybox", std::nullopt, "", true},
        // Any other dotted name only as the public URL's host and port.
        {"evil.example.com", std::nullopt, "", false},
        {"media.lan.evil.com", std::nullopt, "", false},
        {"1.2.3.4.5", std::nullopt, "", false},
        {"tv.example.com", std::nullopt, "https://tv.example.com/", true},
        {"tv.example.com:8443", std::nullopt, "https://tv.example.com:8443", true},
        {"tv.example.com", std::nullopt, "https://tv.example.com:8443", false},
        {"tv.example.com:8443", std::nullopt, "https://tv.example.com", false},
        {"tv.example.com", std::nullopt, "https://tv.example.com:443", true},
        {"tv.example.com", std::nullopt, "not a url", false},
        // The Origin must name exactly the Host, port included.
        {"192.168.1.5:8080", "http://192.168.1.5:8080", "", true},
        {"192.168.1.5:8080", "http://192.168.1.5", "", false},
        {"192.168.1.5:8080", "http://192.168.1.5:8081", "", false},
        {"192.168.1.5:8080", "http://evil.example.com", "", false},
        {"192.168.1.5:8080", "null", "", false},
        {"[::1]:8420", "http://[::1]:8420", "", true},
        {"media.lan", "http://media.lan", "", true},
        {"tv.example.com", "https://tv.example.com", "https://tv.example.com", true},
        {"media.lan", "http://media.lan\x01", "", false},
        // An origin is read strictly: a name that merely starts with the
        // address, and anything after the port, is another origin.
        {"127.0.0.1", "http://127.0.0.1.evil.example", "", false},
        {"127.0.0.1:8420", "http://127.0.0.1.evil.example:8420", "", false},
        {"127.0.0.1:8420", "http://127.0.0.1:8420.evil.example", "", false},
        {"127.0.0.1", "http://127.0.0.1@evil.example", "", false},
        {"127.0.0.1", "http://evil.example@127.0.0.1", "", false},
        {"127.0.0.1", "http://127.0.0.1/", "", false},
        {"127.0.0.1", "http://127.0.0.1#x", "", false},
        {"127.0.0.1", "http://127.0.0.1 ", "", false},
        {"127.0.0.1", "http://127.0.0.1:", "", false},
        {"127.0.0.1:8420", "http://127.0.0.1:08420", "", false},
        {"127.0.0.1:8420", "http://127.0.0.1:8420:1", "", false},
        {"127.0.0.1", "http://127.0.0.1:65616", "", false},  // 65616 wraps to 80
        {"127.0.0.1:65536", "http://127.0.0.1:65536", "", false},
        {"127.0.0.1", "ws://127.0.0.1", "", false},
        {"127.0.0.1", "http:127.0.0.1", "", false},
        {"127.0.0.1", "//127.0.0.1", "", false},
        {"127.0.0.1", "http://127.0.0.1", "", true},
        {"127.0.0.1", "HTTP://127.0.0.1:80", "", true},
        {"127.0.0.1:65535", "http://127.0.0.1:65535", "", true},
        {"[::1]:8420", "http://[::1%25lo]:8420", "", false},
        {"[::1]:8420", "http://[::1]x:8420", "", false},
        {"[fe80::1%lo]", std::nullopt, "", false},
        {"[v1.x]", std::nullopt, "", false},
        {"mybox_2", "http://mybox_2", "", true},
        {"my!box", std::nullopt, "", false},
        {"127.0.0.1 ", std::nullopt, "", false},
        {"127.0.0.1:8420/", std::nullopt, "", false},
        {"user@127.0.0.1", std::nullopt, "", false},
        {"tv.example.com", std::nullopt, "https://user@tv.example.com", false},
        {"tv.example.com", std::nullopt, "https://tv.example.com?x", true},
        {"127.0.0.1.evil.example", std::nullopt, "", false},
        // No usable Host.
        {"", std::nullopt, "", false},
        {std::nullopt, std::nullopt, "", false},
        {":8080", std::nullopt, "", false},
        {"media.lan\x01", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        http::Headers h;
        if (c.host)
            h.add("Host", *c.host);
        // Added only when the case has one, because an empty Origin header would be a different
        // input from none.
        if (c.origin)
            h.add("Origin", *c.origin);
        // All cases fail on this same line, so the message prints the three inputs to tell them
        // apart.
        EXPECT_EQ(is_own_page(h, c.public_url), c.want)
            << c.host.value_or("(none)") << " / " << c.origin.value_or("(none)") << " / "
            << c.public_url;
    }
}

TEST(ClientIpOf, BelievesForwardingOnlyFromLoopbackAndTrustedProxies) {
    // One single address and one prefix, so both forms of entry are covered. value() throws if the
    // list does not parse, which stops the test before it can run with no ranges.
    const auto trusted = source_protocol::parse_ip_ranges("10.0.0.2, fd00::/8").value();
    struct Case {
        const char* peer;
        std::optional<std::string> forwarded;
        bool with_trusted;
        const char* expected;
    };
    const Case cases[] = {
        {"127.0.0.1", "198.51.100.7, 10.0.0.1", false, "10.0.0.1"},
        {"127.0.0.9", "198.51.100.7", false, "198.51.100.7"},
        {"::1", "198.51.100.7", false, "198.51.100.7"},
        {"::ffff:127.0.0.1", std::nullopt, false, "127.0.0.1"},
        {"127.0.0.1", "198.51.100.7\x01", false, "127.0.0.1"},  // not text: ignored
        {"203.0.113.5", "198.51.100.7", true, "203.0.113.5"},
        // A device on the home network cannot pick its own address...
        {"192.168.1.50", "127.0.0.1", false, "192.168.1.50"},
        {"10.0.0.2", "203.0.113.77", false, "10.0.0.2"},
        {"fe80::2%eth0", "198.51.100.7", false, "fe80::2%eth0"},
        {"100.64.0.1", "198.51.100.7", true, "100.64.0.1"},
        // ...unless it is a proxy named in the trusted list.
        {"10.0.0.2", "203.0.113.77", true, "203.0.113.77"},
        {"::ffff:10.0.0.2", "203.0.113.77", true, "203.0.113.77"},
        {"10.0.0.3", "203.0.113.77", true, "10.0.0.3"},
        {"fd12::5", "2001:db8::9", true, "2001:db8::9"},
        {"fe80::5", "2001:db8::9", true, "fe80::5"},
    };
    for (const Case& c : cases) {
        http::Headers h;
        if (c.forwarded)
            h.add("X-Forwarded-For", *c.forwarded);
        // The span only points into trusted, which outlives the loop. Both arms are spelled out as
        // spans because the conditional operator needs one common type.
        const std::span<const source_protocol::IpRange> list =
            c.with_trusted ? std::span<const source_protocol::IpRange>(trusted)
                           : std::span<const source_protocol::IpRange>();
        EXPECT_EQ(client_ip_of(h, c.peer, list), c.expected)
            << c.peer << " " << c.forwarded.value_or("-") << " " << c.with_trusted;
    }
}

TEST(VerifySignedQuery, ChecksTheFirstExpAndSig) {
    const std::string secret = "secret";
    // One hour after kNow, in seconds: 1'700'000'000 + 3600 = 1'700'003'600.
    const int64_t later = kNow / 1000 + 3600;
    const std::string good = source_protocol::sign_url(secret, "f1", later);
    const std::string exp = std::to_string(later);
    // A correct signature for the long past second 1. With it, the rows that use this time are
    // refused for the form or age of exp and not for a bad signature.
    const std::string sig_for_1 = source_protocol::sign_url(secret, "f1", 1);
    struct Case {
        std::string query;
        unsigned want;  // 0: valid
    };
    // Only the first exp and the first sig count, in either order, so a good sig after a bad one
    // does not help. exp must consist of digits: a sign, an exponent or an empty value gives 403,
    // as do 13 digits even with a matching signature. "00001" reads as 1, its signature fits, and
    // the link is merely too old, hence 410. The last row expires exactly at kNow and is already
    // 410, so a link holds only while exp is later than now.
    const std::vector<Case> cases = {
        {"exp=" + exp + "&sig=" + good, 0},
        {"sig=" + good + "&exp=" + exp + "&x=1", 0},
        {"exp=" + exp + "&sig=" + good + "&sig=bad&exp=1", 0},  // later duplicates ignored
        {"e%78p=" + exp + "&sig=" + good, 0},                   // form-decoded names
        {"exp=" + exp + "&sig=bad&sig=" + good, 403},
        {"exp=" + exp + "&sig=" + good.substr(1), 403},
        {"exp=" + std::to_string(later + 1) + "&sig=" + good, 403},
        {"exp=" + exp, 403},
        {"sig=" + good, 403},
        {"", 403},
        {"exp=&sig=" + good, 403},
        {"exp=-1&sig=" + good, 403},
        {"exp=1e3&sig=" + good, 403},
        {"exp=0000000000001&sig=" + sig_for_1, 403},  // 13 digits
        {"exp=00001&sig=" + sig_for_1, 410},          // leading zeros are digits
        {"exp=" + std::to_string(kNow / 1000) +
             "&sig=" + source_protocol::sign_url(secret, "f1", kNow / 1000),
         410},
    };
    for (const auto& c : cases) {
        auto refusal = verify_signed_query(secret, "f1", c.query, kNow);
        // An empty optional means the link is valid and is mapped to 0, which lets one column
        // cover both outcomes.
        EXPECT_EQ(refusal ? refusal->status : 0u, c.want) << c.query;
        // A missing, malformed or wrong value gives the same body, so the caller cannot tell which
        // check failed. Only an expired link with a correct signature gets an answer of its own.
        if (refusal && c.want == 403) {
            EXPECT_EQ(body_of(*refusal), R"({"error":"forbidden"})");
        }
        if (refusal && c.want == 410) {
            EXPECT_EQ(body_of(*refusal), R"({"error":"link_expired"})");
        }
    }
    // Another resource's signature does not carry over.
    EXPECT_TRUE(verify_signed_query(secret, "hls:f1", "exp=" + exp + "&sig=" + good, kNow));
}

TEST(InternalError, LogsTheMatchedRouteAndAnswersA500) {
    struct Case {
        const char* method;
        const char* path;
        const char* route;  // "" when no router matched the request
        const char* logged;
    };
    // With a route set, the log names the pattern and not the device id in the path. With an empty
    // route, as in the last row, the path itself is logged so that the line still says where the
    // failure was.
    const Case cases[] = {
        {"DELETE", "/api/local/devices/dev_1", "/api/local/devices/{id}",
         "DELETE /api/local/devices/{id} failed: disk I/O error\n"},
        {"POST", "/api/v1/device/code", "/api/v1/device/code",
         "POST /api/v1/device/code failed: disk I/O error\n"},
        {"GET", "/api/v1/me", "", "GET /api/v1/me failed: disk I/O error\n"},
    };
    for (const auto& c : cases) {
        http::Request req;
        req.method = c.method;
        req.path = c.path;
        // Set by hand here; in a served request the router fills it in when it matches.
        req.route = c.route;
        // Opened just before the call and closed by the first expectation after it, so the
        // captured text is this one log line and the next case can start a new capture.
        testing::internal::CaptureStderr();
        auto res = internal_error(req, "disk I/O error");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged);
        EXPECT_EQ(res.status, 500u);
        EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
        // The body carries a fixed code only. The detail "disk I/O error" goes to the log and must
        // not reach the client.
        EXPECT_EQ(body_of(res), R"({"error":"internal_error"})");
    }
}

}  // namespace
}  // namespace velta::routes::answers_test
