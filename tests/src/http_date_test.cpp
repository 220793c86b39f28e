/*
 * Feeds parse_http_date a table of texts and checks that each gives the expected seconds since the
 * Unix epoch, or no value. The accepted rows cover the three HTTP date layouts; the refused ones
 * include impossible dates, a zone other than upper-case GMT, a trailing space and a one-digit day
 * in the comma layout.
 */
#include "http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velta::http_date_test {
namespace {

TEST(ParseHttpDate, Table) {
    struct Row {
        std::string_view text;
        std::optional<int64_t> seconds;  // since the Unix epoch
    };
    const Row rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},  // two-digit years below 70 are 20xx
        {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
        {"Mon, 01 Jan 2001 00:00:00 GMT", 978307200},  // the day name is not checked
        {"Tue, 30 Feb 2000 00:00:00 GMT", std::nullopt},
        {"Tue, 29 Feb 2000 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        auto got = parse_http_date(row.text);
        // An empty seconds marks a text that must be refused; the continue keeps it from being
        // dereferenced below.
        if (!row.seconds) {
            EXPECT_FALSE(got) << row.text;
            continue;
        }
        ASSERT_TRUE(got) << row.text;
        // The cast to whole seconds makes the comparison independent of the clock's own tick.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(),
                  *row.seconds)
            << row.text;
    }
}

}  // namespace
}  // namespace velta::http_date_test
