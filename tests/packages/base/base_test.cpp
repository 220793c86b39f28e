/*
 * Pins down the edge cases of the base helpers: hex and UTF-8 encoding, ASCII-only text handling,
 * descriptor ownership and the version string. The tests share no state, and the descriptor test
 * asks the kernel whether its pipe end is still open.
 */
#include <velta_base/ascii.hpp>
#include <velta_base/fd.hpp>
#include <velta_base/hex.hpp>
#include <velta_base/utf8.hpp>
#include <velta_base/version.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

namespace velta::base_test {
namespace {

TEST(Hex, EncodesBytesAndNumbers) {
    const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_encode(bytes), "000fa0ff");
    // The length is given, so the view does not depend on a terminator.
    EXPECT_EQ(hex_encode(std::string_view("\x01\xfe", 2)), "01fe");
    std::string pct;
    append_hex_byte(pct, 0xd0, /*upper=*/true);
    EXPECT_EQ(pct, "D0");
    // Numbers carry no leading zeros, unlike bytes, which take two digits each.
    EXPECT_EQ(hex_number(0), "0");
    EXPECT_EQ(hex_number(255), "ff");
    EXPECT_EQ(hex_number(0x40000), "40000");
    EXPECT_EQ(hex_number(UINT64_MAX), "ffffffffffffffff");
    EXPECT_EQ(hex_digit_value('7'), 7);
    EXPECT_EQ(hex_digit_value('B'), 11);
    EXPECT_EQ(hex_digit_value('g'), -1);
}

TEST(Utf8, EncodesEveryRangeAndCountsAsItDecodes) {
    struct Row {
        char32_t cp;
        std::string bytes;
    };
    // One row for each encoded length from one to four bytes, then the first value past U+10FFFF,
    // which must append nothing.
    for (const auto& r :
         {Row{U'A', "A"}, Row{U'\u044F', "\xD1\x8F"}, Row{U'\uFFFF', "\xEF\xBF\xBF"},
          Row{U'\U0001F600', "\xF0\x9F\x98\x80"}, Row{char32_t{0x110000}, ""}}) {
        std::string out;
        append_utf8(out, r.cp);
        EXPECT_EQ(out, r.bytes) << static_cast<unsigned>(r.cp);
    }
    // "я", a lone continuation byte, a truncated three-byte sequence, "a".
    const std::string mixed =
        "\xD1\x8F\x80\xE2\x82"
        "a";
    // Four: the letter, the stray byte, the cut-off pair E2 82 as one, and "a".
    EXPECT_EQ(utf8_length(mixed), 4u);
    // Each broken piece becomes one U+FFFD (EF BF BD). The literal is split because "a" would be
    // read as another digit of the hex escape.
    EXPECT_EQ(lenient_utf8(mixed),
              "\xD1\x8F\xEF\xBF\xBD\xEF\xBF\xBD"
              "a");
    EXPECT_FALSE(is_valid_utf8(mixed));
    EXPECT_TRUE(is_valid_utf8("\xD1\x8F"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(Ascii, TrimsFoldsAndComparesAsciiOnly) {
    EXPECT_EQ(trim_ascii(" \t\v\f\r\nx y\n"), "x y");
    EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII
    // The last two bytes are a capital Cyrillic letter, which must keep its case.
    EXPECT_EQ(to_lower_ascii("AbC-\xD0\xAF"), "abc-\xD0\xAF");
    EXPECT_TRUE(iequals_ascii("Bytes", "bYTES"));
    EXPECT_FALSE(iequals_ascii("byte", "bytes"));
}

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoes) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    {
        UniqueFd a(fds[0]);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), fds[0]);
        // release() gives up ownership, so `b` does not close the descriptor when the block ends.
        SharedFd shared = share_fd(b.release());
        SharedFd copy = shared;
        shared.reset();
        EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    }
    // `copy` went with the block, so the number is no longer open.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

TEST(Version, ComesFromTheProject) {
    EXPECT_EQ(kVersion, "0.1.0");
}

}  // namespace
}  // namespace velta::base_test
