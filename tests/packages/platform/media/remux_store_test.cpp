/*
 * Checks how the in-memory segment store replaces, counts and drops segments. A put names the
 * segment, its bytes, the index last requested and how many segments to keep behind it; it stores
 * first, then prunes to the window around the request, then evicts if the total is above the byte
 * ceiling. The segment just put survives both steps, so a later put may be what removes it.
 */
#include "platform_media/segment_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace platform_media::remux_store_test {
namespace {

using Indexes = std::vector<std::uint64_t>;

SegmentBytes bytes(std::size_t n, char c = 'x') {
    return std::make_shared<const std::string>(n, c);
}

TEST(SegmentStore, PutReplacesAndKeepsTheTotal) {
    SegmentStore store;
    store.put_segment(3, bytes(10, 'a'), 3, 8);
    // Replacing takes the old 10 bytes out of the total: 4 for segment 3 and 6 for segment 4 make
    // 10. The empty and the null put below store nothing.
    store.put_segment(3, bytes(4, 'b'), 3, 8);
    store.put_segment(4, bytes(6), 3, 8);
    store.put_segment(5, bytes(0), 3, 8);
    store.put_segment(6, nullptr, 3, 8);
    EXPECT_EQ(store.segment_bytes(), 10u);
    EXPECT_EQ(store.segment_indexes(), (Indexes{3, 4}));
    EXPECT_EQ(*store.get_segment(3), "bbbb");
    EXPECT_FALSE(store.has_segment(5));
    EXPECT_EQ(store.get_segment(5), nullptr);

    EXPECT_FALSE(store.has_init());
    EXPECT_TRUE(store.set_init_if_empty(bytes(2, 'i')));
    // The first init segment wins; the return value tells the caller that this one was not taken.
    EXPECT_FALSE(store.set_init_if_empty(bytes(3, 'j')));
    EXPECT_EQ(*store.get_artifact(Artifact::init()), "ii");
    EXPECT_EQ(*store.get_artifact(Artifact::segment(4)), "xxxxxx");
    EXPECT_EQ(store.segment_bytes(), 10u);  // the init segment is not counted

    store.clear();
    EXPECT_FALSE(store.has_init());
    EXPECT_EQ(store.segment_bytes(), 0u);
    EXPECT_EQ(store.segment_indexes(), Indexes{});
}

TEST(SegmentStore, PutPrunesToTheWindowButKeepsTheSegmentJustStored) {
    SegmentStore store;
    for (std::uint64_t i : {7, 8, 9, 10, 30})
        store.put_segment(i, bytes(1), 10, 2);
    // Window 8 ... 30 around requested 10 with 2 behind.
    EXPECT_EQ(store.segment_indexes(), (Indexes{8, 9, 10, 30}));
    store.put_segment(31, bytes(1), 10, 2);
    EXPECT_EQ(store.segment_indexes(), (Indexes{8, 9, 10, 30, 31}));
    // Segment 5 lies below the window but was just stored, so it stays, while 31, spared by the
    // previous put, now goes.
    store.put_segment(5, bytes(1), 10, 2);
    EXPECT_EQ(store.segment_indexes(), (Indexes{5, 8, 9, 10, 30}));
    EXPECT_EQ(store.segment_bytes(), 5u);

    // Before any request (requested 0) the window is 0 ... 20.
    SegmentStore fresh;
    fresh.put_segment(0, bytes(1), 0, 8);
    fresh.put_segment(21, bytes(1), 0, 8);
    fresh.put_segment(20, bytes(1), 0, 8);
    EXPECT_EQ(fresh.segment_indexes(), (Indexes{0, 20}));
}

TEST(SegmentStore, EvictsFarSegmentsAboveTheCeiling) {
    SegmentStore store(100);
    struct Step {
        std::uint64_t index;
        Indexes after;
    };
    // Requested 5, 30 bytes each: below the ceiling nothing goes; above it
    // the lowest below 5 goes first, then the highest above 5, never the one
    // just stored, never below 3 segments.
    const std::vector<Step> steps = {
        {3, {3}},       {4, {3, 4}},       {5, {3, 4, 5}}, {6, {4, 5, 6}},
        {7, {5, 6, 7}}, {8, {5, 6, 7, 8}}, {2, {2, 5, 6}},
    };
    // Storing 6 makes 120 bytes, so 3 goes. Storing 8 also makes 120, but nothing lies below 5 and
    // the highest above it is 8 itself, so all four stay. Storing 2 makes 150, and 8 and 7 go.
    for (const auto& step : steps) {
        store.put_segment(step.index, bytes(30), 5, 8);
        EXPECT_EQ(store.segment_indexes(), step.after) << "after storing " << step.index;
    }
    EXPECT_EQ(store.segment_bytes(), 90u);

    // 60 bytes against a ceiling of 10, but two segments are below the minimum of three, so
    // neither is evicted.
    SegmentStore two(10);
    two.put_segment(1, bytes(30), 5, 8);
    two.put_segment(9, bytes(30), 5, 8);
    EXPECT_EQ(two.segment_indexes(), (Indexes{1, 9}));
}

TEST(SegmentStore, PruneWindowKeepsOnlyTheWindow) {
    struct Row {
        std::int64_t center;
        std::uint64_t behind;
        std::uint64_t ahead;
        Indexes after;
    };
    // With center 0 and 8 behind, the lower edge stops at 0 instead of wrapping around. A center
    // of -1 with nothing ahead matches no index and empties the store.
    const std::vector<Row> rows = {
        {10, 1, 2, {9, 10, 12}},
        {0, 8, 20, {0, 5, 9, 10, 12, 13}},
        {13, 0, 0, {13}},
        {-1, 0, 0, {}},
    };
    for (const auto& row : rows) {
        SegmentStore store;
        // Requested 6 with 20 behind covers all six indexes, so filling the store prunes nothing.
        for (std::uint64_t i : {0, 5, 9, 10, 12, 13})
            store.put_segment(i, bytes(2), 6, 20);
        store.prune_window(row.center, row.behind, row.ahead);
        EXPECT_EQ(store.segment_indexes(), row.after) << "center " << row.center;
        EXPECT_EQ(store.segment_bytes(), 2 * row.after.size());
    }
}

}  // namespace
}  // namespace platform_media::remux_store_test
