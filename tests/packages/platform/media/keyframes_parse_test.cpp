/*
 * Checks the parsers that find keyframe times, duration and the video track in Matroska and MP4
 * data held in memory. The tests climb from single element headers through Info, SeekHead, Tracks
 * and Cues bodies to the scan of a file's head and the search of its tail, then from an MP4 box
 * header to a whole moov body. Unreadable input shows as an empty optional or an unset field, so
 * the tables can hold good and bad rows side by side. The last test runs the parsers over damaged
 * data and relies on the sanitizer instead of expected values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "container_builder.hpp"
#include "platform_media/keyframes.hpp"

namespace platform_media::keyframes_parse_test {
namespace {

using namespace container_builder;
using container_builder::Bytes;

TEST(ReadEbmlElem, Table) {
    struct Row {
        Bytes bytes;
        std::optional<EbmlElem> want;
    };
    // The expected fields are header length, ID, size and whether the size is known. The first set
    // bit of a number gives its length: 0x1A has three zero bits in front, so that ID takes 4
    // bytes. An ID keeps this marker bit and a size drops it, so 0x84 means 4 and 0x40 0x05 means
    // 5. Rows with a size but no body are valid, because just the header is read here.
    const std::vector<Row> rows = {
        {{0x1A, 0x45, 0xDF, 0xA3, 0x84}, EbmlElem{5, 0x1A45DFA3, 4, true}},
        {{0x42, 0x86, 0x81}, EbmlElem{3, 0x4286, 1, true}},
        {{0x2A, 0xD7, 0xB1, 0x83}, EbmlElem{4, 0x2AD7B1, 3, true}},
        {{0xBB, 0x85}, EbmlElem{2, 0xBB, 5, true}},
        {{0xBB, 0x40, 0x05}, EbmlElem{3, 0xBB, 5, true}},
        {{0xBB, 0x01, 0, 0, 0, 0, 0, 0x01, 0x00}, EbmlElem{9, 0xBB, 256, true}},
        // All value bits set: unknown size, in the 1- and 8-byte forms.
        {{0xBB, 0xFF}, EbmlElem{2, 0xBB, 0x7F, false}},
        {{0xBB, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         EbmlElem{9, 0xBB, 0xFFFFFFFFFFFFFF, false}},
        // 0x7E is known; only the all-ones value is not.
        {{0xBB, 0xFE}, EbmlElem{2, 0xBB, 0x7E, true}},
        {{}, std::nullopt},
        {{0x0F, 0x81}, std::nullopt},                    // ID first byte below 0x10
        {{0x00, 0x81}, std::nullopt},                    // no length marker in the ID
        {{0xBB, 0x00}, std::nullopt},                    // size first byte zero
        {{0xBB}, std::nullopt},                          // no size byte
        {{0x1A, 0x45, 0xDF}, std::nullopt},              // ID runs out
        {{0xBB, 0x40}, std::nullopt},                    // 2-byte size, 1 byte left
        {{0xBB, 0x01, 0, 0, 0, 0, 0, 0}, std::nullopt},  // 8-byte size, 7 bytes left
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        EXPECT_EQ(read_ebml_elem(row.bytes, 0), row.want);
    }
}

TEST(ReadEbmlElem, ReadsAtAnOffsetAndNeverPastTheEnd) {
    // The element at offset 2 is B3 with size 1, so its header is 2 bytes and the 07 is body.
    // Offset 5 equals the buffer's length and 500 lies far beyond; both have to be refused before
    // a byte is read.
    const Bytes bytes = {0x00, 0x00, 0xB3, 0x81, 0x07};
    EXPECT_EQ(read_ebml_elem(bytes, 2), (EbmlElem{2, 0xB3, 1, true}));
    EXPECT_EQ(read_ebml_elem(bytes, 5), std::nullopt);
    EXPECT_EQ(read_ebml_elem(bytes, 500), std::nullopt);
}

TEST(ReadEbmlBody, ClipsToTheBufferAndChecksTheId) {
    const Bytes info = el(kInfo, Bytes{1, 2, 3, 4});
    auto body = read_ebml_body(info, kInfo);
    ASSERT_TRUE(body);
    EXPECT_EQ(Bytes(body->begin(), body->end()), (Bytes{1, 2, 3, 4}));

    // Declared longer than the buffer (a fetch of 16 KiB cut it short).
    const Bytes cut(info.begin(), info.end() - 2);
    // The size still says 4 while two bytes are left, and those two are returned. This reader is
    // more lenient than the cue-point and head parsers below, which leave out an element that is
    // not whole.
    body = read_ebml_body(cut, kInfo);
    ASSERT_TRUE(body);
    EXPECT_EQ(Bytes(body->begin(), body->end()), (Bytes{1, 2}));

    // Unknown size: the rest of the buffer.
    body = read_ebml_body(el_unknown(kInfo, Bytes{9, 9, 9}), kInfo);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 3u);

    // Another ID at the start is a miss, even though the element itself is well formed.
    EXPECT_EQ(read_ebml_body(info, kTracks), std::nullopt);
    EXPECT_EQ(read_ebml_body(Bytes{}, kInfo), std::nullopt);
}

TEST(ParseMkvInfo, ScaleAndDuration) {
    struct Row {
        const char* name;
        Bytes body;
        std::optional<std::uint64_t> scale;
        std::optional<double> duration;
    };
    // 2500.5 has an exact 4-byte float form, so it compares equal after widening to double. Floats
    // are taken in 4 or 8 bytes and unsigned numbers in at most 8, which rules out the 3-byte and
    // 9-byte rows. A value that cannot serve as a length or a scale leaves its field empty, just
    // as if the element were absent.
    const std::vector<Row> rows = {
        {"8-byte float", cat({uint_el(kTimecodeScale, 1'000'000), float8_el(kDuration, 4021.0)}),
         1'000'000, 4021.0},
        {"4-byte float", float4_el(kDuration, 2500.5f), std::nullopt, 2500.5},
        {"scale only", uint_el(kTimecodeScale, 100'000), 100'000, std::nullopt},
        {"zero scale ignored", uint_el(kTimecodeScale, 0), std::nullopt, std::nullopt},
        {"zero duration", float8_el(kDuration, 0.0), std::nullopt, std::nullopt},
        {"negative duration", float8_el(kDuration, -5.0), std::nullopt, std::nullopt},
        {"infinite duration", float8_el(kDuration, std::numeric_limits<double>::infinity()),
         std::nullopt, std::nullopt},
        {"NaN duration", float4_el(kDuration, std::numeric_limits<float>::quiet_NaN()),
         std::nullopt, std::nullopt},
        {"3-byte float", el(kDuration, Bytes{0x45, 0x7A, 0x00}), std::nullopt, std::nullopt},
        {"9-byte scale", el(kTimecodeScale, Bytes(9, 1)), std::nullopt, std::nullopt},
        {"other elements skipped",
         cat({el(0x7BA9, Bytes{'t', 'i', 't'}), float8_el(kDuration, 10.0)}), std::nullopt, 10.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MkvInfo info = parse_mkv_info(row.body);
        EXPECT_EQ(info.timecode_scale, row.scale);
        EXPECT_EQ(info.duration, row.duration);
    }
}

TEST(ParseMkvSeekHead, FirstPositionsWinAndSeekHeadsAccumulate) {
    // Info, Tracks and Cues have one slot each, while a file can have several SeekHeads, so their
    // positions go into a list in the order found. Dropping repeats keeps a caller that follows
    // the list from visiting the same place twice.
    const Bytes body = cat({
        seek(kInfo, 100),
        seek(kTracks, 200),
        seek(kCues, 300),
        seek(kSeekHead, 4000),
        seek(kInfo, 999),  // a second Info entry does not replace the first
        seek(kSeekHead, 5000),
        seek(kSeekHead, 4000),                                            // listed once
        seek(kCluster, 77),                                               // not used
        el(kSeek, el(kSeekId, be_min(kTracks))),                          // no position
        el(kSeek, cat({el(kSeekId, Bytes{0x01, 0x1C, 0x53, 0xBB, 0x6B}),  // 5-byte ID
                       el(kSeekPosition, be(1, 8))})),
    });
    MkvSeekPositions seeks;
    parse_mkv_seek_head(body, seeks);
    EXPECT_EQ(seeks.info, 100u);
    EXPECT_EQ(seeks.tracks, 200u);
    EXPECT_EQ(seeks.cues, 300u);
    EXPECT_EQ(seeks.seek_heads, (std::vector<std::uint64_t>{4000, 5000}));

    // A later SeekHead fills in only what is still missing.
    MkvSeekPositions partial;
    partial.info = 1;
    // The result is passed in and added to, so calls on several SeekHeads build one set. The slot
    // already holding 1 keeps it against the entry that says 2, and the empty Cues slot takes 3.
    parse_mkv_seek_head(cat({seek(kInfo, 2), seek(kCues, 3)}), partial);
    EXPECT_EQ(partial.info, 1u);
    EXPECT_EQ(partial.cues, 3u);
}

TEST(ParseMkvVideoTrack, FirstVideoEntry) {
    // Type 1 marks video. Track 2 wins over track 3 by coming first, and the answer is the
    // TrackNumber stored in the entry, not the entry's index.
    EXPECT_EQ(parse_mkv_video_track(cat({track(1, 2), track(2, 1), track(3, 1)})), 2u);
    EXPECT_EQ(parse_mkv_video_track(cat({track(1, 2), track(4, 17)})), std::nullopt);
    // A video entry without a TrackNumber does not count.
    EXPECT_EQ(parse_mkv_video_track(cat({el(kTrackEntry, uint_el(kTrackType, 1)), track(5, 1)})),
              5u);
    EXPECT_EQ(parse_mkv_video_track(Bytes{}), std::nullopt);
}

TEST(ParseMkvCuesBody, CuePointsWithTimes) {
    // Six elements give four points. A point that names no track is kept with an empty list, and
    // the Void is stepped over; only the lack of a time makes a point useless.
    const Bytes body = cat({
        cue(0, {1}),
        el(kCuePoint, el(kCueTrackPositions, uint_el(kCueTrack, 1))),  // no CueTime: dropped
        cue(1000, {1, 2}),
        cue(1500, {}),
        el(kVoid, Bytes(3, 0)),
        cue(2000, {2}),
    });
    const std::vector<MkvCuePoint> want = {{0, {1}}, {1000, {1, 2}}, {1500, {}}, {2000, {2}}};
    EXPECT_EQ(parse_mkv_cues_body(body), want);

    // A cue point cut off at the end of the buffer is not read.
    const Bytes cut(body.begin(), body.end() - 1);
    // With one byte gone, the last point's declared size no longer fits, so it is dropped whole
    // instead of yielding a half-read track. The three points before it are not affected.
    EXPECT_EQ(parse_mkv_cues_body(cut).size(), 3u);
}

TEST(FindMkvCuesInTail, FirstPlausibleCuesElement) {
    const Bytes good = el(kCues, cat({cue(0, {1}), cue(2000, {1})}));
    const std::vector<MkvCuePoint> want = {{0, {1}}, {2000, {1}}};
    const std::vector<MkvCuePoint> first_only = {{0, {1}}};
    struct Row {
        const char* name;
        Bytes tail;
        bool found;
    };
    // A tail begins at an arbitrary place in the file, so the ID is looked for at any byte. A
    // match counts if its size is known, its body fits the tail and at least one cue point comes
    // out; otherwise the search moves on. The false match declares 0xFFFF = 65535 body bytes, far
    // more than follow it. The unknown-size row holds a good cue point and is refused all the
    // same.
    std::vector<Row> rows = {
        {"alone", good, true},
        {"after cluster bytes", cat({Bytes(1000, 0xAA), good}), true},
        // The ID bytes inside other data, followed by a size far past the end.
        {"false match first",
         cat({Bytes{0x1C, 0x53, 0xBB, 0x6B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}, good}),
         true},
        {"empty Cues first", cat({el(kCues, Bytes{}), good}), true},
        {"Cues without cue points first", cat({el(kCues, el(kVoid, Bytes{0})), good}), true},
        {"cut short", Bytes(good.begin(), good.end() - 1), false},
        {"unknown size", el_unknown(kCues, cat({cue(0, {1})})), false},
        {"nothing", Bytes(64, 0x1C), false},
    };
    // Bodies of exactly 4 MiB and one byte more: one cue point, then padding.
    auto cues_of_size = [](std::size_t n) {
        // A zero byte cannot start an element, so the padding adds no further cue points. `n` must
        // be no smaller than the cue point, or resize would cut into it.
        Bytes body = cue(0, {1});
        body.resize(n, 0x00);
        return el(kCues, body, true);
    };
    // These two rows pin the limit: a body of exactly 4 MiB is still accepted, and a single byte
    // more is not.
    rows.push_back({"4 MiB body", cues_of_size(4 * 1024 * 1024), true});
    rows.push_back({"body above 4 MiB", cues_of_size(4 * 1024 * 1024 + 1), false});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto cues = find_mkv_cues_in_tail(row.tail);
        EXPECT_EQ(cues.has_value(), row.found);
        if (cues) {
            // Of the rows that are found, just the padded one is longer than 1 MiB, and it holds a
            // single cue point. The others share the two-point list.
            EXPECT_EQ(*cues, row.tail.size() > 1024 * 1024 ? first_only : want);
        }
    }
}

// Candidates that each hold all the later ones make the search quadratic in
// the tail's length: it gives up once their bodies add up to 8 MiB.
TEST(FindMkvCuesInTail, BoundsTheBytesOfOverlappingCandidates) {
    const Bytes good = el(kCues, cue(0, {1}));
    // `count` Voids, each hiding a Cues header whose body runs to the end,
    // then 1 MiB of Void and a real Cues element.
    auto nested_candidates = [&](std::size_t count) {
        // Built from the end backwards: out.size() is the length of all that follows the new
        // header, so each false Cues reaches exactly to the end and passes the size check. Its
        // body holds Voids and a Cues element but no cue point at its own level, so the search has
        // to go on to the next candidate.
        Bytes out = cat({el(kVoid, Bytes(1024 * 1024, 0x00)), good});
        for (std::size_t i = 0; i < count; ++i)
            out = cat({el(kVoid, cat({be(kCues, 4), {0x01}, be(out.size(), 7)})), out});
        return out;
    };
    const std::vector<MkvCuePoint> want = {{0, {1}}};
    // Each false body is slightly longer than 1 MiB, the innermost 1,048,600 bytes. Seven add up
    // to about 7 MiB and leave room for the real element. Eight come to just over 8 MiB, so the
    // search ends with nothing although a good Cues element stands at the end.
    EXPECT_EQ(find_mkv_cues_in_tail(nested_candidates(1)), want);
    EXPECT_EQ(find_mkv_cues_in_tail(nested_candidates(7)), want);
    EXPECT_EQ(find_mkv_cues_in_tail(nested_candidates(8)), std::nullopt);
}

TEST(ScanMkvHead, WalksTheSegmentUpToTheFirstCluster) {
    // The positions 5000 and 6000 lie outside this small file. That does no harm, because the scan
    // records them and does not follow them.
    const Bytes segment_body = cat({
        el(kSeekHead, cat({seek(kCues, 5000), seek(kSeekHead, 6000)})), el(kVoid, Bytes(10, 0)),
        el(kInfo, cat({uint_el(kTimecodeScale, 1'000'000), float8_el(kDuration, 4000.0)})),
        el(kTracks, cat({track(1, 2), track(2, 1)})), cluster(20),
        el(kCues, cue(0, {2})),  // after the first Cluster: not read
    });
    const Bytes file =
        cat({ebml_header(), el(kVoid, Bytes(5, 0)), el(kSegment, segment_body, true)});
    auto head = scan_mkv_head(file);
    ASSERT_TRUE(head);
    // EBML header (4 + 1 + 11 bytes), Void (1 + 1 + 5), Segment header (4 + 8).
    EXPECT_EQ(head->segment_data_start, 16u + 7u + 12u);
    EXPECT_EQ(head->seeks.cues, 5000u);
    EXPECT_EQ(head->seeks.seek_heads, (std::vector<std::uint64_t>{6000}));
    // Positions count from the first byte after the Segment header. The SeekHead is the Segment's
    // first child, so it is noted as 0 and not as file offset 35. Listed positions use the same
    // base, so the two lists can be compared to see which SeekHeads are still to be read.
    EXPECT_EQ(head->seek_heads_read, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(head->info.timecode_scale, 1'000'000u);
    EXPECT_EQ(head->info.duration, 4000.0);
    EXPECT_EQ(head->video_track, 2u);
    EXPECT_TRUE(head->tracks_read);
    EXPECT_FALSE(head->cues);
}

TEST(ScanMkvHead, ReadsCuesInTheHeadAndStopsAtWhatDoesNotFit) {
    const Bytes cues = el(kCues, cat({cue(0, {1}), cue(1000, {1})}));
    // A Segment of unknown size is taken to run to the end of the buffer, so its children are read
    // as usual.
    auto head = scan_mkv_head(cat({ebml_header(), el_unknown(kSegment, cues)}));
    ASSERT_TRUE(head);
    ASSERT_TRUE(head->cues);
    EXPECT_EQ(head->cues->size(), 2u);

    // Tracks running past the head: not read, so it can be fetched.
    const Bytes tracks = el(kTracks, cat({track(1, 1), Bytes(100, 0)}));
    Bytes file = cat({ebml_header(), el_unknown(kSegment, tracks)});
    file.resize(file.size() - 50);
    // Tracks declares 108 body bytes and has lost 50. The video entry fills the first 8 and is
    // still there, yet the element is left unread because it is not whole. The false tracks_read
    // tells this apart from a file whose Tracks were read and held no video.
    head = scan_mkv_head(file);
    ASSERT_TRUE(head);
    EXPECT_FALSE(head->tracks_read);
    EXPECT_FALSE(head->video_track);
}

TEST(ScanMkvHead, RefusesWhatIsNotMatroska) {
    const Bytes segment = el(kSegment, el(kInfo, float8_el(kDuration, 1.0)));
    struct Row {
        const char* name;
        Bytes file;
    };
    // The scan finds the next element by stepping over the current one, so the EBML header and
    // anything else before the Segment need a known size. In the last row 0x88 declares 8 bytes
    // and none follow. A Segment without an EBML header in front is refused even if it is well
    // formed.
    const std::vector<Row> rows = {
        {"empty", {}},
        {"segment first", segment},
        {"unknown-size EBML header", cat({el_unknown(kEbml, {}), segment})},
        {"no segment", cat({ebml_header(), el(kVoid, Bytes(4, 0))})},
        {"unknown-size element before the segment",
         cat({ebml_header(), el_unknown(kVoid, {}), segment})},
        {"EBML header size past the end", {0x1A, 0x45, 0xDF, 0xA3, 0x88}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(scan_mkv_head(row.file));
    }
}

TEST(ReadMp4BoxHeader, Table) {
    struct Row {
        Bytes bytes;
        std::optional<std::uint64_t> size;
        std::string type;
        std::size_t header_len;
    };
    // The size includes the header, so 8 is the least for the short form and 16 for the long one.
    // It is not held against the buffer: the first row declares 16 bytes, has 8 and is accepted,
    // since the body may lie outside what was fetched. Size 0 gives no value here, as the header
    // alone does not tell the box's length.
    const std::vector<Row> rows = {
        {cat({be(16, 4), {'f', 't', 'y', 'p'}}), 16, "ftyp", 8},
        {cat({be(8, 4), {'f', 'r', 'e', 'e'}}), 8, "free", 8},
        {cat({be(1, 4), {'m', 'd', 'a', 't'}, be(0x1'0000'0000, 8)}), 0x1'0000'0000, "mdat", 16},
        {cat({be(1, 4), {'m', 'd', 'a', 't'}, be(16, 8)}), 16, "mdat", 16},
        {cat({be(1, 4), {'m', 'd', 'a', 't'}, be(15, 8)}), std::nullopt, "", 0},
        {cat({be(1, 4), {'m', 'd', 'a', 't'}, be(16, 4)}), std::nullopt, "", 0},  // cut short
        {cat({be(0, 4), {'m', 'd', 'a', 't'}}), std::nullopt, "", 0},  // to the end of file
        {cat({be(7, 4), {'f', 'r', 'e', 'e'}}), std::nullopt, "", 0},
        {cat({be(16, 4), {'f', 't', 'y'}}), std::nullopt, "", 0},
        {{}, std::nullopt, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        auto box = read_mp4_box_header(row.bytes, 0);
        // Stops the test on a mismatch, so `*row.size` below is read only when it holds a value.
        // The type and header length in refused rows are placeholders.
        ASSERT_EQ(box.has_value(), row.size.has_value());
        if (!box)
            continue;
        EXPECT_EQ(box->size, *row.size);
        EXPECT_EQ(box->type, row.type);
        EXPECT_EQ(box->header_len, row.header_len);
    }
}

TEST(LooksLikeMp4, FirstBoxType) {
    // The first box's type decides, and these six are accepted even when it is not ftyp. A moof in
    // front is not enough, and neither is an accepted type behind an unreadable size.
    for (const char* type : {"ftyp", "moov", "mdat", "free", "skip", "wide"}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(looks_like_mp4(box(type, Bytes(4, 0))));
    }
    EXPECT_FALSE(looks_like_mp4(box("moof", Bytes(4, 0))));
    EXPECT_FALSE(looks_like_mp4(cat({be(0, 4), {'f', 't', 'y', 'p'}})));
    EXPECT_FALSE(looks_like_mp4(ebml_header()));
    EXPECT_FALSE(looks_like_mp4(Bytes{'f', 't', 'y', 'p'}));
    const std::string text = "This is not a video file.\n";
    // Read as a box header, "This" is a large size and " is " the type, so the text fails on its
    // type and not on its length.
    EXPECT_FALSE(looks_like_mp4(Bytes(text.begin(), text.end())));
}

TEST(ParseMp4Moov, SyncSamplesToDecodeTimes) {
    // 24 samples of 1000 ticks, then 26 of 500, at 24000 ticks a second.
    const Bytes moov = cat({
        mvhd(1000, 4021),
        trak("soun", 48000, cat({stts({{100, 1024}}), stss({1})})),
        trak("vide", 24000, cat({stts({{24, 1000}, {26, 500}}), stss({49, 0, 1, 25, 25, 100})})),
    });
    // Samples are numbered from 1, and a sample starts at the sum of the deltas before it. Sample
    // 25 follows 24 * 1000 ticks, so 24000 / 24000 = 1.0 s; sample 49 adds 24 * 500, so 36000 /
    // 24000 = 1.5 s. The runs cover 50 samples, which rules out 100. The sound track comes first
    // and must not be chosen.
    auto got = parse_mp4_moov(moov);
    ASSERT_TRUE(got);
    // The movie duration uses the timescale of mvhd, not that of the track: 4021 / 1000.
    EXPECT_EQ(got->duration, 4.021);
    // Sorted, zero and duplicate dropped, sample 100 past the last run dropped.
    EXPECT_EQ(got->keyframes, (std::vector<double>{0.0, 1.0, 1.5}));
}

TEST(ParseMp4Moov, TrackChoiceAndTables) {
    struct Row {
        const char* name;
        Bytes moov;
        bool result;
        std::vector<double> keyframes;
        std::optional<double> duration;
    };
    // A video track without a timescale or stts is passed over for the next one, but a table that
    // counts more entries than it holds fails the whole moov. A count of 0xFFFFFFFF would need
    // almost 16 GiB of entries. The last row is (2^32 - 2) * (2^32 - 1) = 18446744060824649730
    // ticks, near the top of 64 bits, so narrower sums would give a wrong time.
    const std::vector<Row> rows = {
        {"no stss: every sample a keyframe",
         cat({mvhd(600, 2400), trak("vide", 24, stts({{96, 1}}))}),
         true,
         {},
         4.0},
        {"mvhd version 1",
         cat({full_box("mvhd", 1, cat({be(0, 16), be(90000, 4), be(450000, 8), Bytes(80, 0)})),
              trak("vide", 10, cat({stts({{30, 1}}), stss({1, 11, 21})}))}),
         true,
         {0.0, 1.0, 2.0},
         5.0},
        {"mvhd zero timescale",
         cat({mvhd(0, 100), trak("vide", 10, stts({{30, 1}}))}),
         true,
         {},
         std::nullopt},
        {"zero mdhd timescale skips the track",
         cat({trak("vide", 0, cat({stts({{30, 1}}), stss({11})})),
              trak("vide", 10, cat({stts({{30, 1}}), stss({21})}))}),
         true,
         {2.0},
         std::nullopt},
        {"a video track without stts is skipped",
         cat({trak("vide", 10, stss({11})), trak("vide", 10, cat({stts({{30, 1}}), stss({21})}))}),
         true,
         {2.0},
         std::nullopt},
        {"no video track", cat({mvhd(10, 30), trak("soun", 10, stts({{30, 1}}))}), true, {}, 3.0},
        {"stss count above its entries",
         cat({trak("vide", 10, cat({stts({{30, 1}}), stss({1, 11}, 3)}))}),
         false,
         {},
         std::nullopt},
        {"stss count near 2^32",
         cat({trak("vide", 10, cat({stts({{30, 1}}), stss({1}, 0xFFFFFFFF)}))}),
         false,
         {},
         std::nullopt},
        {"stts count above its entries",
         cat({trak("vide", 10, cat({stts({{30, 1}}, 2), stss({1})}))}),
         false,
         {},
         std::nullopt},
        {"largest sample numbers and deltas",
         cat({trak("vide", 1, cat({stts({{0xFFFFFFFF, 0xFFFFFFFF}}), stss({0xFFFFFFFF})}))}),
         true,
         {18446744060824649730.0},
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = parse_mp4_moov(row.moov);
        ASSERT_EQ(got.has_value(), row.result);
        if (!got)
            continue;
        // An empty list is a proper result with two meanings: the video track has no stss, so
        // every sample is a keyframe, or there is no video track.
        EXPECT_EQ(got->keyframes, row.keyframes);
        EXPECT_EQ(got->duration, row.duration);
    }
}

// Every byte of small valid inputs set to values that break sizes, and every
// truncation: the parsers must stay inside their buffers (the sanitizer
// build reports any read outside).
TEST(KeyframeParsers, CorruptInputStaysInsideTheBuffer) {
    const Bytes mkv = cat({
        ebml_header(),
        el(kSegment,
           cat({el(kSeekHead, cat({seek(kCues, 1), seek(kSeekHead, 2)})),
                el(kInfo, cat({uint_el(kTimecodeScale, 1000), float4_el(kDuration, 3.0f)})),
                el(kTracks, cat({track(1, 2), track(2, 1)})),
                el(kCues, cat({cue(0, {2}), cue(1000, {1, 2})}))})),
    });
    const Bytes moov =
        cat({mvhd(1000, 4000),
             trak("vide", 24000, cat({stts({{24, 1000}, {26, 500}}), stss({1, 25, 49})}))});
    const std::uint8_t values[] = {0x00, 0x01, 0x08, 0x7F, 0x80, 0xFF};
    // Each buffer goes through the parsers of both formats, whichever it holds, and the results
    // are dropped because damaged data may give any answer. The offset loop includes bytes.size(),
    // where nothing is left to read.
    auto exercise = [](const Bytes& bytes) {
        scan_mkv_head(bytes);
        parse_mkv_cues_body(bytes);
        find_mkv_cues_in_tail(bytes);
        MkvSeekPositions seeks;
        parse_mkv_seek_head(bytes, seeks);
        parse_mkv_info(bytes);
        parse_mkv_video_track(bytes);
        parse_mp4_moov(bytes);
        looks_like_mp4(bytes);
        for (std::size_t pos = 0; pos <= bytes.size(); ++pos) {
            read_ebml_elem(bytes, pos);
            read_mp4_box_header(bytes, pos);
        }
    };
    for (const Bytes* input : {&mkv, &moov}) {
        // Both ends count: length 0 is the empty buffer, and the full length is the undamaged
        // input.
        for (std::size_t len = 0; len <= input->size(); ++len) {
            // A copy of exactly `len` bytes, so that the sanitizer sees its end.
            exercise(Bytes(input->begin(), input->begin() + static_cast<std::ptrdiff_t>(len)));
        }
        for (std::size_t i = 0; i < input->size(); ++i) {
            for (std::uint8_t v : values) {
                // A fresh copy for each value keeps the damage to one byte, so the sizes around it
                // stay valid and the parsers get as far as they can before they meet it.
                Bytes copy = *input;
                copy[i] = v;
                exercise(copy);
            }
        }
    }
}

}  // namespace
}  // namespace platform_media::keyframes_parse_test
