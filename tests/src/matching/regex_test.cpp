/*
 * Checks the Regex wrapper on the points its callers can depend on: Unicode matching, byte
 * offsets, captures, replacing and splitting. Each test builds its patterns on the spot and looks
 * at the Match objects or strings that come back. Subjects may be broken UTF-8, but a broken
 * pattern throws.
 */
#include "matching/regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velta::regex_test {
namespace {

// Reduces matches to their start offsets, which count bytes and not characters.
std::vector<std::size_t> starts(const std::vector<Match>& ms) {
    std::vector<std::size_t> out;
    for (const auto& m : ms)
        out.push_back(m.start());
    return out;
}

TEST(Regex, UnicodeSemantics) {
    EXPECT_TRUE(Regex("(?i)сезон").search("2 СЕЗОН"));
    EXPECT_TRUE(Regex(R"(\bкино\b)").search("это кино!"));
    EXPECT_FALSE(Regex(R"(\bкино\b)").search("кинотеатр"));
    EXPECT_TRUE(Regex(R"(^\w+$)").search("Ёлки"));
    // $ is the very end only, never before a final newline.
    EXPECT_FALSE(Regex("a$").search("a\n"));
    EXPECT_TRUE(Regex("a$").search("a"));
    // Case-insensitive classes: \p{L&} folds, \p{Lu} does not.
    EXPECT_TRUE(Regex(R"((?i)^\p{L&}$)").search("я"));
}

TEST(Regex, InvalidUtf8SubjectStillMatches) {
    const std::string s =
        "\xff\xfe"
        "b\xc3";
    auto m = Regex("b").search(s);
    ASSERT_TRUE(m);
    // Two broken bytes come before "b", and each counts as one position.
    EXPECT_EQ(m->start(), 2u);
    // The subject has four bytes, and x* matches empty before each of them and once at the end,
    // which makes five.
    EXPECT_EQ(Regex("x*").find_all(s).size(), 5u);
}

TEST(Regex, FindAllAdvancesWholeCodePointAfterEmptyMatch) {
    // "ая" is four bytes; empty matches land on code point boundaries only.
    EXPECT_EQ(starts(Regex("x*").find_all("ая")), (std::vector<std::size_t>{0, 2, 4}));
    EXPECT_EQ(starts(Regex(R"(\d+)").find_all("a12b345")), (std::vector<std::size_t>{1, 4}));
}

TEST(Regex, CapturesAndNames) {
    auto m = Regex(R"((?<s>\d+)x(\d+)(z)?)").search("show 3x05 end");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "3x05");
    EXPECT_EQ(m->str(1), "3");
    EXPECT_EQ(m->str(2), "05");
    // Only has() tells a group that took no part from one that matched nothing, since str() is
    // empty for both.
    EXPECT_FALSE(m->has(3));
    EXPECT_EQ(m->str(3), "");
    EXPECT_EQ(m->prefix(), "show ");
    EXPECT_EQ(m->suffix(), " end");
    EXPECT_EQ(Regex(R"((?<s>\d+)x(\d+))").group_number("s"), 1);
    EXPECT_EQ(Regex(R"((?<s>\d+))").group_number("t"), -1);
}

TEST(Regex, SearchFromOffsetSeesTextBefore) {
    // "ab" at offset 1 follows an "x", so \b must fail there. Cutting the subject at the offset
    // would wrongly match at 1 instead of 4.
    auto m = Regex(R"(\bab)").search("xab ab", 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 4u);
    // An offset past the end gives no match, not an error.
    EXPECT_FALSE(Regex("a").search("a", 2));
}

TEST(Regex, ReplaceAndSplit) {
    EXPECT_EQ(Regex(R"([._]+)").replace_all("The.Matrix__1999", " "), "The Matrix 1999");
    EXPECT_EQ(Regex(R"(\d+)").replace_all(
                  "a1b22", [](const Match& m) { return "<" + std::string(m.str()) + ">"; }),
              "a<1>b<22>");
    EXPECT_EQ(Regex("a").replace_all("aba", "$0"), "$0b$0");  // replacement text is literal
    EXPECT_EQ(Regex(",").split("a,,b"), (std::vector<std::string_view>{"a", "", "b"}));
    // Splitting an empty string gives one empty part, not an empty list.
    EXPECT_EQ(Regex(",").split(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(Regex(R"(\s*\|\s*)").split("Брат | Brother"),
              (std::vector<std::string_view>{"Брат", "Brother"}));
}

TEST(Regex, BadPatternIsAProgrammingError) {
    EXPECT_THROW(Regex("(unclosed"), std::logic_error);
}

}  // namespace
}  // namespace velta::regex_test
