/*
 * Checks the CORS headers put on ordinary responses and the full answer to a preflight request. A
 * plain list of name and value pairs plays the server's header type: one helper writes into it
 * through a callback, another wraps it as the lookup function that the preflight code reads the
 * request with. Results are compared as whole lists, so order and letter case of the produced
 * names count too.
 */
#include "source_protocol/cors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace source_protocol::cors_test {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool iequals(std::string_view a, std::string_view b) {
    // The four-iterator form of std::equal also compares lengths, so a prefix does not match. The
    // casts matter because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Stand-in for a server header type: set replaces every field of that name.
void set(HeaderList& headers, std::string_view name, std::string_view value) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(name, value);
}

// The lookup holds a reference to `headers` and returns views into its strings, so the list must
// outlive both and stay unchanged meanwhile. The first field of a matching name wins.
GetHeader getter(const HeaderList& headers) {
    return [&headers](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [n, v] : headers) {
            if (iequals(n, name))
                return v;
        }
        return std::nullopt;
    };
}

TEST(Cors, AppliedHeadersReplaceEarlierValues) {
    HeaderList headers = {{"Content-Type", "application/json"},
                          {"access-control-allow-origin", "https://example.com"}};
    apply_protocol_cors_headers(
        [&](std::string_view name, std::string_view value) { set(headers, name, value); });
    // The lower-case origin field is gone and its replacement stands at the end; plain appending
    // would leave four fields.
    const HeaderList expected = {
        {"Content-Type", "application/json"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges"},
    };
    EXPECT_EQ(headers, expected);
}

TEST(Cors, Preflight) {
    const HeaderList base = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges"},
        {"Access-Control-Allow-Methods", "GET, HEAD, POST, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "Authorization, Content-Type, Range"},
        {"Access-Control-Max-Age", "600"},
    };
    HeaderList with_private = base;
    with_private.emplace_back("access-control-allow-private-network", "true");

    struct Row {
        HeaderList request;
        const HeaderList& expected;
    };
    // Only the value "true", in any letter case, adds the private-network header. It is not
    // trimmed, so "true " with a trailing space gets the base answer.
    const Row rows[] = {
        {{}, base},
        {{{"Origin", "http://tv"}}, base},
        {{{"Access-Control-Request-Private-Network", "true"}}, with_private},
        {{{"access-control-request-private-network", "TRUE"}}, with_private},
        {{{"access-control-request-private-network", "false"}}, base},
        {{{"access-control-request-private-network", "true "}}, base},
        {{{"access-control-request-private-network", ""}}, base},
    };
    for (const Row& row : rows) {
        const PreflightResponse response = preflight_response(getter(row.request));
        EXPECT_EQ(response.status, 204u);
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(response.headers, row.expected);
    }
}

}  // namespace
}  // namespace source_protocol::cors_test
