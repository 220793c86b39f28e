/*
 * Checks how parse_range turns a Range header and a content length into a byte range. A table
 * pairs header texts and lengths with expected results, and one loop compares the kind, start and
 * end of what comes back. The three outcomes are a range, none and unsatisfiable.
 */
#include "source_protocol/range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace source_protocol::range_test {
namespace {

// `len` counts bytes while the ends in `expected` are inclusive positions, so the last valid
// position is len - 1.
struct Row {
    std::string header;
    std::uint64_t len;
    RangeResult expected;
};

const RangeResult kNone = RangeResult::none();
const RangeResult kUnsatisfiable = RangeResult::unsatisfiable();
RangeResult bytes(std::uint64_t first, std::uint64_t last) {
    return RangeResult::range(first, last);
}

TEST(ParseRange, Table) {
    // With the largest length these starts and ends lie inside the content, so a refusal must come
    // from the digits: 999999999999998 has 15 and is accepted, 1234567890123456 has 16 and gives
    // none.
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // "-500" with length 300 asks for more than there is and becomes 0-299; "2-100" with length 10
    // is cut to 2-9. The last row states its length, 10, because a plain literal would end before
    // the NUL byte.
    const Row rows[] = {
        // Forms of a single range.
        {"bytes=0-", 0, kUnsatisfiable},
        {"bytes=-500", 300, bytes(0, 299)},
        {"bytes=-10", 10, bytes(0, 9)},
        {"bytes=-1", 10, bytes(9, 9)},
        {"bytes=-0", 10, kUnsatisfiable},
        {"bytes=-5", 0, kUnsatisfiable},
        {"bytes=3-", 10, bytes(3, 9)},
        {"bytes=0-0", 10, bytes(0, 0)},
        {"bytes=9-9", 10, bytes(9, 9)},
        {"BYTES=2-100", 10, bytes(2, 9)},
        {"bytes=0-999999999999999", 10, bytes(0, 9)},
        {"bytes=-999999999999999", 10, bytes(0, 9)},
        {"bytes=999999999999998-", kMax, bytes(999999999999998, kMax - 1)},
        {" \tBytes = 1-2 \r\n", 10, bytes(1, 2)},
        // At or beyond the end.
        {"bytes=10-", 10, kUnsatisfiable},
        {"bytes=10-20", 10, kUnsatisfiable},
        {"bytes=0-0", 0, kUnsatisfiable},
        {"bytes=123456789012345-", 10, kUnsatisfiable},
        // End below start wins over unsatisfiable.
        {"bytes=5-2", 10, kNone},
        {"bytes=20-15", 10, kNone},
        {"bytes=5-4", 0, kNone},
        // Not a usable single byte range.
        {"", 10, kNone},
        {"   ", 10, kNone},
        {"bytes", 10, kNone},
        {"bytes=", 10, kNone},
        {"bytes=-", 10, kNone},
        {"bytes 0-1", 10, kNone},
        {"items=0-1", 10, kNone},
        {"bytesx=0-1", 10, kNone},
        {"bytes=0-1,4-5", 10, kNone},
        {"bytes=0-1,", 10, kNone},
        {"bytes=1,2-3", 10, kNone},
        {"bytes=1-2-3", 10, kNone},
        {"bytes=x=1-2", 10, kNone},
        {"bytes==1-2", 10, kNone},
        {"bytes= 1 -2", 10, kNone},
        {"bytes=1- 2", 10, kNone},
        {"bytes=a-3", 10, kNone},
        {"bytes=1-b", 10, kNone},
        {"bytes=+1-2", 10, kNone},
        {"bytes=1-+2", 10, kNone},
        {"bytes=-+2", 10, kNone},
        {"bytes=1234567890123456-", kMax, kNone},
        {"bytes=0-1234567890123456", kMax, kNone},
        {"bytes=-1234567890123456", kMax, kNone},
        {std::string("bytes=0-1\0", 10), 10, kNone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("header '" + row.header + "', len " + std::to_string(row.len));
        const RangeResult got = parse_range(row.header, row.len);
        EXPECT_EQ(got.kind, row.expected.kind);
        EXPECT_EQ(got.start, row.expected.start);
        EXPECT_EQ(got.end, row.expected.end);
    }
}

}  // namespace
}  // namespace source_protocol::range_test
