#include "subs/decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velta::subs::decode_test {
namespace {

using namespace std::string_literals;

TEST(DecodeToUtf8, Table) {
    struct Row {
        std::string name, bytes, want;
    };
    const std::vector<Row> rows{
        {"empty", "", ""},
        {"utf-8 with its mark",
         "\xEF\xBB\xBF"
         "1\nПривет",
         "1\nПривет"},
        {"utf-8 plain", "Привет, мир", "Привет, мир"},
        {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0", "Привет, мир"},
        {"windows-1251 unassigned 0x98", "\xCF\xF0\x98\xE8\xE2", "Пр\uFFFDив"},
        {"iso-8859-1", "Caf\xE9 cr\xE8me, na\xEFve", "Café crème, naïve"},
        {"ascii with one stray byte",
         "abc\xFF"
         "def",
         "abcÿdef"},
        {"utf-16le",
         "\xFF\xFE"
         "H\0i\0\x1F\x04"s,
         "HiП"},
        {"utf-16be",
         "\xFE\xFF"
         "\0H\x04\x1F"s,
         "HП"},
        {"utf-16le lone surrogate",
         "\xFF\xFE"
         "\x00\xD8"
         "A\0"s,
         "\uFFFDA"},
        {"utf-16le odd length",
         "\xFF\xFE"
         "A\0"
         "B"s,
         "A\uFFFD"},
        {"utf-8 with a rare bad byte", "Привет \xFF мир", "Привет \uFFFD мир"},
        {"utf-8 mark then a rare bad byte",
         "\xEF\xBB\xBF"
         "Привет \xFF",
         "Привет \uFFFD"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(decode_to_utf8(r.bytes), r.want) << r.name;
}

// Past the tolerance (two, or one in a thousand characters) a text with
// Cyrillic-range bytes is Windows-1251, not damaged UTF-8.
TEST(DecodeToUtf8, ManyBadSequencesMeanASingleByteCharset) {
    // "ё" in UTF-8 once, then three lone Windows-1251 letters: the whole text
    // is read as Windows-1251, the "ё" too.
    const std::string bytes = "\xD1\x91 \xC0 \xC1 \xC2";
    EXPECT_EQ(decode_to_utf8(bytes), "С‘ А Б В");
}

}  // namespace
}  // namespace velta::subs::decode_test
