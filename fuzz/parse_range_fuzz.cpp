// Fuzzes parse_range. Input: one byte choosing the body length, then the
// header text. Checks that a range always lies inside the body and that
// surrounding white space and letter case never change the answer.
#include "source_protocol/range.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using source_protocol::parse_range;
using source_protocol::RangeResult;

// With the top bit set, the low three bits index the table and bits 3 to 6 are ignored, so 0x83
// and 0xFB both give 300. Otherwise the byte is the length itself, 0 to 127. The mask reaches
// index 7, so the table must keep eight entries.
std::uint64_t length_of(std::uint8_t selector) {
    static constexpr std::uint64_t kLengths[] = {0,
                                                 1,
                                                 10,
                                                 300,
                                                 999'999'999'999'999,
                                                 1'000'000'000'000'000,
                                                 std::numeric_limits<std::uint64_t>::max() - 1,
                                                 std::numeric_limits<std::uint64_t>::max()};
    if (selector & 0x80)
        return kLengths[selector & 0x07];
    return selector;
}

// Aborts rather than using assert, so the checks still run when NDEBUG is defined.
void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The selector byte must exist; a one-byte input still tests an empty header.
    if (size < 1)
        return 0;
    const std::uint64_t len = length_of(data[0]);
    const std::string header(reinterpret_cast<const char*>(data + 1), size - 1);

    const RangeResult result = parse_range(header, len);
    switch (result.kind) {
        case RangeResult::Kind::Range:
            check(len > 0);
            // A one-byte range has start equal to end; for length 10 the largest end is 9.
            check(result.start <= result.end);
            check(result.end < len);
            break;
        case RangeResult::Kind::None:
        case RangeResult::Kind::Unsatisfiable:
            check(result.start == 0 && result.end == 0);
            break;
    }

    check(parse_range(" \t" + header + "\r\n ", len) == result);
    std::string upper = header;
    // Changes ASCII letters only, so other bytes stay as they are whatever the locale.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    check(parse_range(upper, len) == result);
    return 0;
}
