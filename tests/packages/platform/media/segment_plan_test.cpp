/*
 * Checks how media of a given length is cut into segments, at even steps or at keyframes, and the
 * helpers around such a plan: time lookup, bandwidth estimate, segment names and a bounded map.
 * Tables hold hand-worked inputs and results, and a loop runs the code on each row. Both kinds of
 * plan go through the same span comparison. The tests share no changing state, so their order does
 * not matter.
 */
#include "platform_media/segment_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform_media::segment_plan_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Span {
    double start;
    double duration;
};

// Compares a plan with hand-written spans; indexes must equal positions.
void expect_spans(const SegmentPlan& plan, const std::vector<Span>& want,
                  const std::string& label) {
    // ASSERT returns from this helper only, not from the calling test. It must come before the
    // loop, which would otherwise index past the end of the shorter list.
    ASSERT_EQ(plan.spans.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(plan.spans[i].index, i) << label;
        // A computed length such as 5.3 - 1.2 need not equal the literal 4.1 bit for bit, so the
        // comparison allows a few units in the last place.
        EXPECT_DOUBLE_EQ(plan.spans[i].start, want[i].start) << label << " span " << i;
        EXPECT_DOUBLE_EQ(plan.spans[i].duration, want[i].duration) << label << " span " << i;
    }
}

// Puts `count` spans of length `step` between `first` and `last`, beginning where `first` ends.
// With {0, 2}, step 4 and count 14 they start at 2, 6 and so on up to 54 and end at 58, so the
// caller must pass a `last` that starts at 58.
std::vector<Span> repeated(Span first, double step, int count, Span last) {
    std::vector<Span> spans{first};
    for (int i = 0; i < count; ++i)
        spans.push_back({first.start + first.duration + step * i, step});
    spans.push_back(last);
    return spans;
}

TEST(UniformPlan, SpansTargetAndDuration) {
    struct Case {
        double duration;
        std::vector<Span> spans;
        std::uint64_t target;
        double plan_duration;
    };
    // From 1.8 s up, a 1-s span comes first, then 4-s spans as long as at least 0.8 s stays for
    // the tail. For 17.5 s a cut at 17 would leave 0.5 s, so the last span runs from 13 to 17.5.
    // The target is the longest span rounded up: 4.5 gives 5.
    const Case cases[] = {
        {10, {{0, 1}, {1, 4}, {5, 4}, {9, 1}}, 4, 10},
        {1.5, {{0, 1.5}}, 2, 1.5},  // below 1.8: no 1-second first span
        {0.3, {{0, 1}}, 1, 1},      // raised to 1 s
        {0, {{0, 1}}, 1, 1},
        {-5, {{0, 1}}, 1, 1},
        {kNaN, {{0, 1}}, 1, 1},
        {kInf, {{0, 1}}, 1, 1},
        {1.8, {{0, 1}, {1, 0.8}}, 1, 1.8},
        {5.8, {{0, 1}, {1, 4}, {5, 0.8}}, 4, 5.8},  // a 4-s span fits with 0.8 s left
        {5.79, {{0, 1}, {1, 4.79}}, 5, 5.79},       // it does not: one longer tail
        {17.5, {{0, 1}, {1, 4}, {5, 4}, {9, 4}, {13, 4.5}}, 5, 17.5},
    };
    for (const Case& c : cases) {
        const std::string label = "duration " + std::to_string(c.duration);
        const SegmentPlan plan = uniform_plan_within_cap(c.duration);
        expect_spans(plan, c.spans, label);
        EXPECT_EQ(plan.target_duration, c.target) << label;
        EXPECT_DOUBLE_EQ(plan.duration, c.plan_duration) << label;
        EXPECT_FALSE(plan.keyframe_aligned) << label;
    }
}

TEST(UniformPlan, RefusesAbove48HoursWithMessage) {
    struct Case {
        double duration;
        const char* message;
    };
    const Case refused[] = {
        {200000, "media duration 200000 s is above the 48 h limit"},
        {172800.5, "media duration 172800.5 s is above the 48 h limit"},
        {1e21, "media duration 1000000000000000000000 s is above the 48 h limit"},
    };
    for (const Case& c : refused) {
        DurationTooLong why;
        EXPECT_FALSE(build_uniform_plan(c.duration, &why).has_value()) << c.message;
        EXPECT_EQ(why.duration, c.duration);
        EXPECT_EQ(why.message(), c.message);
        EXPECT_FALSE(build_uniform_plan(c.duration).has_value()) << c.message;
    }

    // Exactly 48 h is still accepted. After the 1-s span 172799 s remain, which is 43199 spans of
    // 4 s and a tail of 3 s: 43201 spans in all, the tail starting at 1 + 4 * 43199 = 172797.
    const auto at_cap = build_uniform_plan(172800);
    ASSERT_TRUE(at_cap.has_value());
    EXPECT_EQ(at_cap->spans.size(), 43201u);
    EXPECT_DOUBLE_EQ(at_cap->spans.back().start, 172797);
    EXPECT_DOUBLE_EQ(at_cap->spans.back().duration, 3);

    // Only a finite duration is refused; an unknown one gets the 1-s plan.
    const auto endless = build_uniform_plan(kInf);
    ASSERT_TRUE(endless.has_value());
    EXPECT_EQ(endless->spans.size(), 1u);
}

TEST(KeyframePlan, EveryTwoSecondsOnOneMinute) {
    std::vector<double> keyframes;
    for (int t = 0; t <= 60; t += 2)
        keyframes.push_back(t);
    const auto plan = build_plan_from_keyframes(keyframes, 60);
    ASSERT_TRUE(plan.has_value());
    // The keyframe at 2 s meets the 1-s first target; later cuts fall on every
    // second keyframe.
    expect_spans(*plan, repeated({0, 2}, 4, 14, {58, 2}), "2-s keyframes");
    EXPECT_EQ(plan->target_duration, 4u);
    EXPECT_TRUE(plan->keyframe_aligned);
    EXPECT_DOUBLE_EQ(plan->duration, 60);
}

TEST(KeyframePlan, CutsTable) {
    struct Case {
        const char* label;
        std::vector<double> keyframes;
        double duration;
        std::vector<Span> spans;
        std::uint64_t target;
    };
    // After the first cut, the next keyframe must lie at least 4 s past the previous cut, not past
    // a fixed grid: from 1.2 the keyframe at 5.1 is only 3.9 s on and is skipped, so 5.3 cuts.
    // Merging comes before this choice: 1.004 alone would pass the 1-s mark, but joined to 0.995
    // it falls short and the plan stays one span.
    const Case cases[] = {
        {"keyframe 0.5 s before the end is ignored", {1, 5, 9.5}, 10, {{0, 1}, {1, 4}, {5, 5}}, 5},
        {"keyframe 0.9 s before the end cuts",
         {1, 5, 9.1},
         10,
         {{0, 1}, {1, 4}, {5, 4.1}, {9.1, 0.9}},
         5},
        {"unsorted, non-finite and too early times",
         {kNaN, 6, 0.03, 2, kInf, -1, 0.05},
         10,
         {{0, 2}, {2, 4}, {6, 4}},
         4},
        {"keyframes closer than the target are skipped",
         {0.5, 0.9, 1.2, 3, 5.1, 5.3},
         8,
         {{0, 1.2}, {1.2, 4.1}, {5.3, 2.7}},
         5},
        {"a later time within 0.01 s merges into the earlier one", {0.995, 1.004}, 3, {{0, 3}}, 3},
        {"duplicates", {2, 2, 2}, 4, {{0, 2}, {2, 2}}, 2},
        {"no usable keyframe: one span", {9.6}, 10, {{0, 10}}, 10},
        {"30 s allows one long span", {1}, 30, {{0, 1}, {1, 29}}, 29},
        {"25 s is still allowed above 30 s", {1, 5.5}, 30.5, {{0, 1}, {1, 4.5}, {5.5, 25}}, 25},
        {"just above 0.5 s", {0.2}, 0.51, {{0, 0.51}}, 1},
    };
    for (const Case& c : cases) {
        const auto plan = build_plan_from_keyframes(c.keyframes, c.duration);
        ASSERT_TRUE(plan.has_value()) << c.label;
        expect_spans(*plan, c.spans, c.label);
        EXPECT_EQ(plan->target_duration, c.target) << c.label;
        EXPECT_TRUE(plan->keyframe_aligned) << c.label;
        EXPECT_DOUBLE_EQ(plan->duration, c.duration) << c.label;
    }
}

TEST(KeyframePlan, FailsTable) {
    std::vector<double> every_40s;
    for (int t = 0; t <= 600; t += 40)
        every_40s.push_back(t);
    struct Case {
        const char* label;
        std::vector<double> keyframes;
        double duration;
    };
    // The limit on a long span depends on the total: 30.6 s fails because 5.5 to the end is 25.1
    // s, while a 29-s span passes in a 30-s total. A duration of 0.5 s is the excluded edge, as
    // 0.51 s still gets a plan.
    const Case cases[] = {
        {"keyframes every 40 s on 10 minutes", every_40s, 600},
        {"a span of 25.1 s above 30 s", {1, 5.5}, 30.6},
        {"no keyframes", {}, 60},
        {"duration 0.5 s", {0.2}, 0.5},
        {"negative duration", {1}, -3},
        {"unknown duration", {1}, kNaN},
        {"endless duration", {1}, kInf},
        {"above 48 h", {1}, 172800.5},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(build_plan_from_keyframes(c.keyframes, c.duration).has_value()) << c.label;

    // The first keyframe is at 4 s, so the first span lasts 4 s instead of 1 and the count is
    // 172800 / 4 = 43200, one less than the uniform plan has at the same length.
    std::vector<double> every_4s;
    for (int t = 4; t < 172800; t += 4)
        every_4s.push_back(t);
    const auto at_cap = build_plan_from_keyframes(every_4s, 172800);
    ASSERT_TRUE(at_cap.has_value());
    EXPECT_EQ(at_cap->spans.size(), 43200u);
}

TEST(SegmentForPts, ToleranceAndClamps) {
    const SegmentPlan plan = uniform_plan_within_cap(10);  // starts 0, 1, 5, 9
    struct Case {
        double t;
        std::uint64_t index;
    };
    // The lookup reaches 0.15 s ahead of the given time: 8.9 counts as 9.05 and lands in span 3,
    // while 8.8 counts as 8.95 and stays in span 2. Finite times outside the plan clamp to its
    // first or last span, but positive infinity goes to the first.
    const Case cases[] = {
        {-5, 0},  {0, 0},   {0.8, 0}, {0.9, 1},  {4.8, 1},
        {4.9, 2}, {8.9, 3},  // start of span 3 minus 0.1 s
        {8.8, 2}, {9, 3},   {100, 3}, {kInf, 0}, {-kInf, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(segment_for_pts(plan, c.t), c.index) << "t = " << c.t;

    // A time that is not finite counts as 0.15 s.
    SegmentPlan early;
    // A second span starting at 0.1 s brackets the tolerance: -0.04 becomes 0.11 and reaches it,
    // -0.06 becomes 0.09 and does not.
    early.spans = {{0, 0, 0.1}, {1, 0.1, 0.9}};
    EXPECT_EQ(segment_for_pts(early, kNaN), 1u);
    EXPECT_EQ(segment_for_pts(early, -0.04), 1u);
    EXPECT_EQ(segment_for_pts(early, -0.06), 0u);

    EXPECT_EQ(segment_for_pts(SegmentPlan{}, 50), 0u);
}

TEST(EstimateBandwidth, DefaultsRoundingAndClamps) {
    struct Case {
        std::optional<std::uint64_t> size;
        std::optional<double> duration;
        std::uint64_t bandwidth;
    };
    // The estimate is size * 8 / duration plus 15 %, rounded up and held between 500,000 and
    // 120,000,000: 10,000,000 bytes over 100 s make 800,000, then 920,000. In the last row the
    // division overflows a double to infinity, so the upper bound has to apply before any
    // conversion to an integer.
    const Case cases[] = {
        {std::nullopt, 10.0, 8'000'000},
        {1000, std::nullopt, 8'000'000},
        {0, 10.0, 8'000'000},
        {1000, 0.0, 8'000'000},
        {1000, -1.0, 8'000'000},
        {1000, kNaN, 8'000'000},
        {1000, kInf, 8'000'000},
        {10'000'000, 100.0, 920'000},
        {100'001, 1.6, 575'006},  // 575,005.75 rounds up
        {1'000'000, 100.0, 500'000},
        {1'000'000'000'000, 10.0, 120'000'000},
        {std::numeric_limits<std::uint64_t>::max(), 1e-300, 120'000'000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(estimate_bandwidth(c.size, c.duration), c.bandwidth)
            << c.size.value_or(0) << " bytes over " << c.duration.value_or(-1) << " s";
}

TEST(SegmentNames, ParseTableAndFormat) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> index;
    };
    // The whole name must match, with exact case and digits only. Padding is optional when
    // parsing, and a number one above the 64-bit maximum is refused, not wrapped to 0.
    const Case cases[] = {
        {"seg-00012.m4s", 12},
        {"seg-0.m4s", 0},
        {"seg-123456.m4s", 123456},
        {"seg-18446744073709551615.m4s", std::numeric_limits<std::uint64_t>::max()},
        {"seg-18446744073709551616.m4s", std::nullopt},
        {"seg-.m4s", std::nullopt},
        {"seg-1a.m4s", std::nullopt},
        {"seg-1.ts", std::nullopt},
        {"seg--1.m4s", std::nullopt},
        {"seg-+1.m4s", std::nullopt},
        {"seg- 1.m4s", std::nullopt},
        {"Seg-1.m4s", std::nullopt},
        {"seg-1.M4S", std::nullopt},
        {"seg-1.m4s/", std::nullopt},
        {"../seg-1.m4s", std::nullopt},
        {"seg-1.m4s.m4s", std::nullopt},
        {"seg.m4s", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_segment_number(c.name), c.index) << c.name;

    // Five digits is a minimum width, not a limit. 43200 is the last index of the uniform plan at
    // 48 h, so that plan never needs a sixth digit.
    EXPECT_EQ(segment_name(0), "seg-00000.m4s");
    EXPECT_EQ(segment_name(7), "seg-00007.m4s");
    EXPECT_EQ(segment_name(43200), "seg-43200.m4s");
    EXPECT_EQ(segment_name(123456), "seg-123456.m4s");
    EXPECT_EQ(segment_name(std::numeric_limits<std::uint64_t>::max()),
              "seg-18446744073709551615.m4s");
}

TEST(InsertBoundedPlan, FullMapDropsOneEntryOnlyForANewKey) {
    std::map<std::string, int> plans;
    insert_bounded_plan(plans, "a", 1, 2);
    insert_bounded_plan(plans, "b", 2, 2);
    insert_bounded_plan(plans, "b", 3, 2);  // replaces, drops nothing
    EXPECT_EQ(plans, (std::map<std::string, int>{{"a", 1}, {"b", 3}}));
    insert_bounded_plan(plans, "c", 4, 2);
    EXPECT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans.at("c"), 4);
    // Which old entry goes is left open; exactly one of the two has to survive beside the new key.
    EXPECT_EQ(plans.count("b") + plans.count("a"), 1u);
}

}  // namespace
}  // namespace platform_media::segment_plan_test
