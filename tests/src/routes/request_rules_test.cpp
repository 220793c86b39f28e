/*
 * Checks the rules that judge a request by its text alone: host, path, signed query and page
 * origin. Each test walks a table of inputs and expected answers and prints the input that failed,
 * so a new edge case is one more row. No server runs here.
 */
#include "routes/request_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velta::routes::request_rules_test {
namespace {

using namespace std::string_literals;

// The last colon counts, so a:b:8080 loses only :8080. A bracketed address ends at its bracket,
// which drops junk:1 too, while an unclosed bracket leaves the text whole although :1 looks like a
// port.
TEST(StripPort, DropsOnlyANumericPort) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"example.lan:8420", "example.lan"},
        {"example.lan", "example.lan"},
        {"192.168.1.5:80", "192.168.1.5"},
        {"[::1]:8420", "[::1]"},
        {"[::1]", "[::1]"},
        {"[fe80::1]junk:1", "[fe80::1]"},
        {"[::1", "[::1"},
        {"host:", "host:"},
        {"host:80a", "host:80a"},
        {"a:b:8080", "a:b"},
        {"", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(strip_port(in), want) << in;
}

TEST(IsOwnersOwn, CoversTheOwnerApiAndPage) {
    // Paths are compared after percent-decoding, so %61pi is api. /api/local matches as a bare
    // prefix, while /ui must be followed by a slash or nothing. A query after the path does not
    // count.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/api/local/state", true},
        {"/api/local", true},
        {"/api/localhost", true},
        {"/", true},
        {"/ui", true},
        {"/ui/app.js", true},
        {"/%61pi/local/state", true},
        {"/ui%2Fapp.js", true},
        {"/api/v1/%FF", true},  // not UTF-8 once decoded
        {"/uix", false},
        {"/api/v1/resolve", false},
        {"/api/v1/resolve?next=/api/local", false},
        {"/api/v1/local", false},
        {"", false},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(is_owners_own(path), want) << path;
}

TEST(ParseSignedQuery, ReadsTheFirstExpAndSigOrNothing) {
    struct Case {
        std::string query;
        std::optional<int64_t> exp;  // nothing: refused
        std::string sig;
    };
    // Pairs are split before decoding: exp%3D1=1 names a parameter "exp=1", not exp. The time has
    // at most 12 digits and must be above zero; 00001 reads as 1.
    const std::vector<Case> cases = {
        {"exp=1700003600&sig=AbC-_9", 1700003600, "AbC-_9"},
        {"sig=a+b%2Fc&e%78p=00001&exp=2&sig=z", 1, "a b/c"},
        {"&&exp=999999999999&x&sig=%", 999999999999, "%"},
        {"exp=1000000000000&sig=x", std::nullopt, ""},  // 13 digits
        {"exp=0&sig=x", std::nullopt, ""},
        {"exp=000000000000&sig=x", std::nullopt, ""},
        {"exp=1&sig=", std::nullopt, ""},
        {"exp=1&sig", std::nullopt, ""},
        {"exp=+1&sig=x", std::nullopt, ""},
        {"exp=1%00&sig=x", std::nullopt, ""},
        {"exp%3D1=1&sig=x", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_signed_query(c.query);
        // A mismatch ends the test here, so *c.exp below is read only when it holds a value.
        ASSERT_EQ(parsed.has_value(), c.exp.has_value()) << c.query;
        if (parsed) {
            EXPECT_EQ(parsed->exp, *c.exp) << c.query;
            EXPECT_EQ(parsed->sig, c.sig) << c.query;
        }
    }
}

TEST(IsOwnPageValues, ReadsTheValuesAsBytes) {
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        bool want;
    };
    const std::vector<Case> cases = {
        {"1.2.3.4", std::nullopt, true},
        // A zero byte does not cut a name down to an address.
        {"1.2.3.4\0.evil.com"s, std::nullopt, false},
        {"1.2.3.4\0.evil.com:80"s, std::nullopt, false},
        // A sent Origin that was not text arrives as "" and fails.
        {"media.lan", "", false},
        {"media.lan", std::nullopt, true},
        {std::nullopt, "http://media.lan", false},
    };
    for (const auto& c : cases) {
        // Filled one by one so that an absent header stays apart from an empty one. The views
        // point into the row, which outlives the call.
        std::optional<std::string_view> host;
        std::optional<std::string_view> origin;
        if (c.host)
            host = *c.host;
        if (c.origin)
            origin = *c.origin;
        EXPECT_EQ(is_own_page_values(host, origin, ""), c.want) << c.host.value_or("(none)");
    }
}

}  // namespace
}  // namespace velta::routes::request_rules_test
