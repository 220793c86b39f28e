/*
 * Checks the fragmented-MP4 functions first on boxes assembled byte by byte, then on the output of
 * a real ffmpeg run. The builders append big-endian fields to a vector and nest by taking finished
 * bodies, so a parent's size is computed once its children are complete. Tests hand these buffers
 * to the box walker, the track and timing parsers or the sequence-number patcher, and compare the
 * outcome with values worked out by hand. Table rows carry a label that is streamed into the
 * assertions, so a failure names its row. The ffmpeg test needs the program and a media file; the
 * others work in memory.
 */
#include "platform_media/fmp4.hpp"

#include "run_process.hpp"
#include "test_media.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace platform_media::fmp4_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little builders for hand-made boxes.
void u32(Bytes& b, std::uint32_t v) {
    // Most significant byte first, as MP4 stores its integers: 0x01020304 appends 01 02 03 04. The
    // cast keeps the low eight bits of each shifted value.
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The high word goes first, so that both halves together read as one big-endian number: 15 becomes
// seven zero bytes and then 0F.
void u64(Bytes& b, std::uint64_t v) {
    u32(b, static_cast<std::uint32_t>(v >> 32));
    u32(b, static_cast<std::uint32_t>(v));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies exactly four characters and no terminator, so `type` must point at four or more readable
// characters.
void fourcc(Bytes& b, const char* type) {
    b.insert(b.end(), type, type + 4);
}

// The size field counts its own 8-byte header as well as the body, so an empty box has size 8.
// Nothing updates the size later, so the body has to be complete when it is passed in.
Bytes box(const char* type, const Bytes& body) {
    Bytes b;
    u32(b, static_cast<std::uint32_t>(8 + body.size()));
    fourcc(b, type);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The long form: a 32-bit size of 1 says that the real, 64-bit size follows the type. That size
// counts all 16 header bytes, so a 4-byte body gives 20. Tests can thus reach the long header
// without a huge body.
Bytes large_box(const char* type, const Bytes& body) {
    Bytes b;
    u32(b, 1);
    fourcc(b, type);
    u64(b, 16 + body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Version and flags of a full box, then its fields as 32-bit words.
Bytes full(std::uint8_t version, std::uint32_t flags, std::initializer_list<std::uint32_t> words) {
    // Version fills the top byte and the flags the low 24 bits of one word: version 1 with flags 7
    // gives 0x01000007. Flags above 0xFFFFFF would spill into the version.
    Bytes b;
    u32(b, static_cast<std::uint32_t>(version) << 24 | flags);
    for (std::uint32_t w : words)
        u32(b, w);
    return b;
}

// The wider times move the track ID from body offset 12 to offset 20, so a parser that ignored the
// version would read a zero from the times instead.
Bytes tkhd(std::uint8_t version, std::uint32_t id) {
    // v0: creation, modification, track_ID; v1: 64-bit times, then track_ID.
    return box("tkhd",
               version == 1 ? full(1, 7, {0, 0, 0, 0, id, 0, 0}) : full(0, 7, {0, 0, id, 0, 0}));
}

// As in tkhd, 64-bit times push the wanted field back: the timescale is at body offset 12 in
// version 0 and at 20 in version 1.
Bytes mdhd(std::uint8_t version, std::uint32_t timescale) {
    return box("mdhd", version == 1 ? full(1, 0, {0, 0, 0, 0, timescale, 0, 0, 0})
                                    : full(0, 0, {0, 0, timescale, 0, 0}));
}

// The handler type lands at body offset 8, after the version word and one zero word, so a readable
// hdlr needs at least 12 body bytes.
Bytes hdlr(const char* handler) {
    Bytes body = full(0, 0, {0});
    fourcc(body, handler);
    u32(body, 0);
    return box("hdlr", body);
}

// Takes finished boxes rather than values, so that a case can swap in a damaged tkhd or hdlr while
// the nesting around it stays well formed.
Bytes trak(const Bytes& tkhd_box, const Bytes& mdhd_box, const Bytes& hdlr_box) {
    return box("trak", cat({tkhd_box, box("mdia", cat({mdhd_box, hdlr_box, box("minf", {})}))}));
}

// The span borrows the vector's storage: the vector has to outlive it and must not grow while the
// span is in use.
std::span<const std::uint8_t> view(const Bytes& b) {
    return {b.data(), b.size()};
}

std::vector<std::string> types_of(const std::vector<Mp4Box>& boxes) {
    std::vector<std::string> types;
    for (const Mp4Box& b : boxes)
        types.push_back(b.type);
    return types;
}

TEST(Mp4BoxChildren, PlainLargeAndToTheEndBoxes) {
    const Bytes bytes =
        cat({box("free", {}), large_box("mdat", {1, 2, 3, 4}), box("skip", {9, 9})});
    // "free" takes bytes 0 to 7 and the 16 + 4 byte "mdat" 8 to 27, so the size field of "skip" is
    // at 28 to 31. Size 0 means that a box runs to the end of the data, so the added 7 joins its
    // body and its size becomes 8 + 3 = 11.
    Bytes to_end = bytes;
    to_end[28] = to_end[29] = to_end[30] = to_end[31] = 0;  // "skip" gets size 0
    to_end.push_back(7);

    const auto boxes = mp4_box_children(view(to_end));
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(types_of(boxes), (std::vector<std::string>{"free", "mdat", "skip"}));
    EXPECT_EQ(boxes[0].offset, 0u);
    EXPECT_EQ(boxes[0].header, 8u);
    EXPECT_EQ(boxes[0].size, 8u);
    EXPECT_TRUE(boxes[0].body.empty());
    EXPECT_EQ(boxes[1].offset, 8u);
    EXPECT_EQ(boxes[1].header, 16u);
    EXPECT_EQ(boxes[1].size, 20u);
    EXPECT_EQ(Bytes(boxes[1].body.begin(), boxes[1].body.end()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(boxes[2].offset, 28u);
    EXPECT_EQ(boxes[2].size, 11u);
    EXPECT_EQ(Bytes(boxes[2].body.begin(), boxes[2].body.end()), (Bytes{9, 9, 7}));
}

// A good box followed by a bad one: the walk keeps the first and stops. The
// buffers end exactly where the bad header does, so ASan sees any overread.
TEST(Mp4BoxChildren, StopsAtBadOrCutHeaders) {
    // `size` is written as given and never compared with the bytes that follow, so a header can
    // declare more or less than it has.
    auto header = [](std::uint32_t size, std::initializer_list<std::uint8_t> extra) {
        Bytes b;
        u32(b, size);
        fourcc(b, "moof");
        b.insert(b.end(), extra);
        return b;
    };
    Bytes large_cut = header(1, {0, 0, 0, 0});  // largesize cut after 4 bytes
    Bytes large_small = header(1, {});
    u64(large_small, 15);
    Bytes large_huge = header(1, {});
    // The bad box starts at offset 9, so adding this size to the offset in 64 bits would wrap
    // round to 8 and seem to fit. Comparing the size with the bytes left has no such trap.
    u64(large_huge, UINT64_MAX);
    Bytes large_over = header(1, {});
    // Sixteen header bytes are present and 17 are declared, the smallest possible overrun.
    u64(large_over, 17);
    struct Case {
        const char* label;
        Bytes bad;
    };
    const Case cases[] = {
        {"5 bytes of header", {0, 0, 0, 9, 'f'}},
        {"size 7", header(7, {})},
        {"size beyond the buffer", header(9, {})},
        {"size 0xFFFFFFFF", header(0xFFFFFFFF, {1, 2, 3})},
        {"largesize cut short", large_cut},
        {"largesize below 16", large_small},
        {"largesize 2^64 - 1", large_huge},
        {"largesize one past the end", large_over},
    };
    for (const Case& c : cases) {
        const Bytes bytes = cat({box("free", {5}), c.bad});
        const auto boxes = mp4_box_children(view(bytes));
        ASSERT_EQ(boxes.size(), 1u) << c.label;
        EXPECT_EQ(boxes[0].type, "free") << c.label;
    }
    EXPECT_TRUE(mp4_box_children({}).empty());
}

TEST(ParseVideoTrackMeta, FirstReadableVideoTrack) {
    const Bytes sound = trak(tkhd(0, 2), mdhd(0, 48000), hdlr("soun"));
    struct Case {
        const char* label;
        Bytes moov_body;
        std::optional<std::uint32_t> id;
        std::uint32_t timescale;
    };
    // Skipped tracks carry an ID and timescale other than the expected ones, so choosing the wrong
    // track shows. The cut tkhd ends after 12 body bytes, just where its ID would begin, and the
    // short hdlr is one byte too small for its handler. A damaged track does not end the search;
    // the next video track is tried.
    const Case cases[] = {
        {"version 0 after a sound track",
         cat({box("mvhd", full(0, 0, {0, 0, 1000, 0})), sound,
              trak(tkhd(0, 1), mdhd(0, 16000), hdlr("vide"))}),
         1, 16000},
        {"version 1 boxes", trak(tkhd(1, 7), mdhd(1, 90000), hdlr("vide")), 7, 90000},
        {"the first of two video tracks",
         cat({trak(tkhd(0, 3), mdhd(0, 24000), hdlr("vide")),
              trak(tkhd(0, 4), mdhd(0, 25000), hdlr("vide"))}),
         3, 24000},
        {"a zero timescale is skipped",
         cat({trak(tkhd(0, 3), mdhd(0, 0), hdlr("vide")),
              trak(tkhd(0, 4), mdhd(0, 25000), hdlr("vide"))}),
         4, 25000},
        {"a cut tkhd is skipped",
         cat({trak(box("tkhd", full(0, 0, {0, 0})), mdhd(0, 600), hdlr("vide")),
              trak(tkhd(0, 5), mdhd(0, 25000), hdlr("vide"))}),
         5, 25000},
        {"a short hdlr is skipped",
         cat({trak(tkhd(0, 3), mdhd(0, 600), box("hdlr", {0, 0, 0, 0, 0, 0, 0, 0, 'v', 'i', 'd'})),
              trak(tkhd(0, 6), mdhd(0, 30000), hdlr("vide"))}),
         6, 30000},
        {"sound only", sound, std::nullopt, 0},
        {"video trak without mdhd", box("trak", cat({tkhd(0, 1), box("mdia", hdlr("vide"))})),
         std::nullopt, 0},
        {"hdlr outside mdia", box("trak", cat({tkhd(0, 1), hdlr("vide"), box("mdia", mdhd(0, 1))})),
         std::nullopt, 0},
        {"empty", {}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto meta = parse_video_track_meta(view(c.moov_body));
        // Must stop the test on a mismatch: once it holds, a present `meta` guarantees that
        // `*c.id` below has a value.
        ASSERT_EQ(meta.has_value(), c.id.has_value()) << c.label;
        if (meta) {
            EXPECT_EQ(meta->track_id, *c.id) << c.label;
            EXPECT_EQ(meta->timescale, c.timescale) << c.label;
        }
    }
}

// A traf: tfhd with the given flags and fields, then the other boxes.
Bytes traf(std::uint32_t tfhd_flags, std::initializer_list<std::uint32_t> tfhd_words,
           std::initializer_list<Bytes> rest) {
    // The words have to follow the order that the flags imply, with the track ID first. Nothing
    // here checks this, so a case can announce a field and leave it out.
    Bytes body = box("tfhd", full(0, tfhd_flags, tfhd_words));
    for (const Bytes& b : rest)
        body.insert(body.end(), b.begin(), b.end());
    return box("traf", body);
}

Bytes tfdt0(std::uint32_t base) {
    return box("tfdt", full(0, 0, {base}));
}

// The 64-bit time is needed for values such as 0x10000000000, which is 2^40 and does not fit the
// single word of version 0.
Bytes tfdt1(std::uint64_t base) {
    Bytes body = full(1, 0, {});
    u64(body, base);
    return box("tfdt", body);
}

Bytes trun(std::uint32_t flags, std::initializer_list<std::uint32_t> words) {
    return box("trun", full(0, flags, words));
}

TEST(ParseMoofTrackTiming, TimingTable) {
    const Bytes mfhd = box("mfhd", full(0, 0, {1}));
    // Belongs to track 2 and stands before the wanted traf in the first row, so a parser that took
    // the first traf without comparing IDs would report 999 and 10 * 1024.
    const Bytes other = traf(0x8, {2, 1024}, {tfdt0(999), trun(0x0, {10})});
    struct Case {
        const char* label;
        Bytes moof_body;
        std::uint64_t base;
        std::uint64_t duration;
    };
    // In the first row a two-word base offset and a description index come before the default
    // duration, so 512 is the fifth tfhd word. The second row has four words per sample and only
    // the first is a duration: 1000 + 1001 = 2001, with the default 7777 unused. Two truns give 2
    // * 100 + 7 = 207. The last row is (2^32 - 1)^2, which still fits 64 bits but would be cut in
    // 32-bit arithmetic.
    const Case cases[] = {
        {"tfhd default duration after base offset and description index",
         cat({mfhd, other,
              traf(0x1 | 0x2 | 0x8 | 0x10 | 0x20, {1, 0, 64, 1, 512, 100, 0x01010000},
                   {tfdt0(48000), trun(0x1 | 0x4, {3, 8, 0x02000000})})}),
         48000, 3 * 512},
        {"per-sample durations with every field present",
         cat({mfhd, traf(0x20000 | 0x8, {1, 7777},
                         {tfdt1(0x10000000000), trun(0x1 | 0x4 | 0x100 | 0x200 | 0x400 | 0x800,
                                                     {2, 8, 0, 1000, 50, 0, 0, 1001, 60, 0, 0})})}),
         0x10000000000, 2001},
        {"per-sample durations only",
         cat({traf(0x0, {1}, {tfdt0(5), trun(0x100, {3, 10, 20, 30})})}), 5, 60},
        {"two truns are summed",
         cat({traf(0x8, {1, 100}, {tfdt0(0), trun(0x0, {2}), trun(0x100 | 0x200, {1, 7, 99})})}), 0,
         207},
        {"no default and no per-sample duration", cat({traf(0x0, {1}, {tfdt0(3), trun(0x0, {4})})}),
         3, 0},
        {"no trun", cat({traf(0x0, {1}, {tfdt0(3)})}), 3, 0},
        {"the largest sample count times the largest default",
         cat({traf(0x8, {1, 0xFFFFFFFF}, {tfdt0(0), trun(0x0, {0xFFFFFFFF})})}), 0,
         0xFFFFFFFE00000001},
    };
    // A traf without any duration, or without a trun, still has a timing, with duration 0. Only a
    // missing or damaged field makes the result empty.
    for (const Case& c : cases) {
        const auto timing = parse_moof_track_timing(view(c.moof_body), 1);
        ASSERT_TRUE(timing.has_value()) << c.label;
        EXPECT_EQ(timing->base_decode_time, c.base) << c.label;
        EXPECT_EQ(timing->duration, c.duration) << c.label;
    }
}

TEST(ParseMoofTrackTiming, MissingOrCorruptTrack) {
    struct Case {
        const char* label;
        Bytes moof_body;
    };
    // Counts are held against the words present: 3 samples of two words need 6, and the row has 5.
    // In the overflow rows (2^32 - 1)^2 fits once but not twice. In the mixed row, two samples of
    // 2^32 - 1 on top of it would reach exactly 2^64 - 1, so it takes the third to overflow.
    const Case cases[] = {
        {"other track only", traf(0x8, {2, 1024}, {tfdt0(0), trun(0x0, {1})})},
        {"no tfdt", traf(0x8, {1, 1024}, {trun(0x0, {1})})},
        {"tfdt version 1 cut short",
         traf(0x0, {1}, {box("tfdt", full(1, 0, {7})), trun(0x0, {1})})},
        {"tfdt without a time", traf(0x0, {1}, {box("tfdt", full(0, 0, {})), trun(0x0, {1})})},
        {"tfhd promises a default duration it lacks",
         traf(0x1 | 0x8, {1, 0, 0}, {tfdt0(0), trun(0x0, {1})})},
        {"tfhd without track id", box("traf", cat({box("tfhd", full(0, 0, {})), tfdt0(0)}))},
        {"trun count above its entries",
         traf(0x0, {1}, {tfdt0(0), trun(0x100 | 0x200, {3, 1, 1, 1, 1, 1})})},
        {"trun count above its entries after the optional fields",
         traf(0x0, {1}, {tfdt0(0), trun(0x1 | 0x4 | 0x100, {2, 0, 0, 1})})},
        {"trun optional fields cut", traf(0x0, {1}, {tfdt0(0), trun(0x1 | 0x4 | 0x100, {0, 0})})},
        {"trun without sample count", traf(0x8, {1, 5}, {tfdt0(0), trun(0x0, {})})},
        {"durations overflow 64 bits",
         traf(0x8, {1, 0xFFFFFFFF}, {tfdt0(0), trun(0x0, {0xFFFFFFFF}), trun(0x0, {0xFFFFFFFF})})},
        {"default and per-sample durations overflow 64 bits",
         traf(0x8, {1, 0xFFFFFFFF},
              {tfdt1(0), trun(0x0, {0xFFFFFFFF}),
               trun(0x100, {3, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF})})},
        {"empty", {}},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(parse_moof_track_timing(view(c.moof_body), 1).has_value()) << c.label;

    // A traf whose size runs past the moof body is not read at all.
    Bytes cut = traf(0x8, {1, 10}, {tfdt0(0), trun(0x0, {1})});
    // The traf now declares one byte more than the buffer holds. Its track ID and time are intact,
    // but using them would hide that the fragment is incomplete.
    cut.pop_back();
    EXPECT_FALSE(parse_moof_track_timing(view(cut), 1).has_value());
}

TEST(EmptyFragment, ExactBytesAndBoxes) {
    const std::string fragment = build_empty_fmp4_fragment(0x01020304);
    // The length must be given: the literal begins with a zero byte, so a string made from the
    // pointer alone would be empty. A 16-byte mfhd in an 8-byte moof header makes 24 (0x18), and
    // the bare mdat header brings the total to 32.
    const std::string want("\0\0\0\x18moof\0\0\0\x10mfhd\0\0\0\0\x01\x02\x03\x04\0\0\0\x08mdat",
                           32);
    EXPECT_EQ(fragment, want);

    const Bytes bytes(fragment.begin(), fragment.end());
    const auto boxes = mp4_box_children(view(bytes));
    EXPECT_EQ(types_of(boxes), (std::vector<std::string>{"moof", "mdat"}));
}

TEST(PatchMoofSequenceNumber, RewritesOnlyTheMfhdNumber) {
    const std::string empty = build_empty_fmp4_fragment(1);
    Bytes bytes(empty.begin(), empty.end());
    ASSERT_TRUE(patch_moof_sequence_number(bytes, 0xA0B0C0D0));
    // The builder serves as the reference, so a change outside the number at offsets 20 to 23
    // would break the comparison.
    const std::string patched = build_empty_fmp4_fragment(0xA0B0C0D0);
    EXPECT_EQ(bytes, Bytes(patched.begin(), patched.end()));

    // mfhd after another child, in a moof with a 64-bit size, before an mdat.
    const Bytes moof = large_box("moof", cat({box("free", {1, 2}), box("mfhd", full(0, 0, {5}))}));
    const Bytes fragment = cat({moof, box("mdat", {8, 8, 8})});
    // Here 16 header bytes, a 10-byte "free" and 12 bytes of mfhd put the number at offset 38, so
    // it has to be found by walking the children, not at a fixed place.
    Bytes edited = fragment;
    ASSERT_TRUE(patch_moof_sequence_number(edited, 9));
    const Bytes want =
        cat({large_box("moof", cat({box("free", {1, 2}), box("mfhd", full(0, 0, {9}))})),
             box("mdat", {8, 8, 8})});
    EXPECT_EQ(edited, want);
}

TEST(PatchMoofSequenceNumber, RefusesWithoutAReadableMfhd) {
    Bytes moof_past_end = box("moof", box("mfhd", full(0, 0, {1})));
    moof_past_end.pop_back();
    struct Case {
        const char* label;
        Bytes fragment;
    };
    // A good moof behind an mdat is not searched for: the fragment has to begin with it. An mfhd
    // inside a traf does not count either, as only direct children of the moof do.
    const Case cases[] = {
        {"starts with mdat", cat({box("mdat", {}), box("moof", box("mfhd", full(0, 0, {1})))})},
        {"moof past the end", moof_past_end},
        {"moof without mfhd", box("moof", box("traf", {}))},
        {"mfhd without a number", box("moof", box("mfhd", full(0, 0, {})))},
        {"mfhd not a child of moof", box("moof", box("traf", box("mfhd", full(0, 0, {1}))))},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        // The copy is compared with the input afterwards, because a refusal has to leave every
        // byte as it was.
        Bytes edited = c.fragment;
        EXPECT_FALSE(patch_moof_sequence_number(edited, 9)) << c.label;
        EXPECT_EQ(edited, c.fragment) << c.label;
    }
}

// The output the remux reads: ffmpeg's fragmented MP4 of a 4-s, 24-fps file
// with a keyframe every second and AAC audio.
TEST(Fmp4RealOutput, InitAndFragmentsOfFfmpeg) {
    const char* path = std::getenv("PATH");
    // Streams are copied, not encoded, so packet times come from the media file. The `?` lets the
    // command succeed without an audio stream, and empty_moov allows writing to a pipe, where
    // ffmpeg cannot go back to fill in a moov.
    const auto run = velta_test::run_process(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
         test_media::file("h264_aac.mkv").string(), "-map", "0:V:0", "-map", "0:a:0?", "-c", "copy",
         "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "pipe:1"},
        {std::string("PATH=") + (path ? path : "/usr/bin:/bin")});
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes out(run.out.begin(), run.out.end());

    const auto top = mp4_box_children(view(out));
    EXPECT_EQ(types_of(top),
              (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "moof",
                                        "mdat", "moof", "mdat", "mfra"}));
    ASSERT_EQ(top.size(), 11u);
    // If the walk stopped early or misread a size, the sum would differ from the length of the
    // output.
    std::size_t end = 0;
    for (const Mp4Box& b : top)
        end += b.size;
    EXPECT_EQ(end, out.size());

    const auto video = parse_video_track_meta(top[1].body);
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->track_id, 1u);
    EXPECT_EQ(video->timescale, 16000u);

    struct Fragment {
        std::size_t box;
        std::uint32_t track;
        std::uint64_t base;
        std::uint64_t duration;
    };
    // Times are in ticks of each track's own timescale. The video fragments join up: 0 + 16336 is
    // the base in box 4, and box 8 starts two seconds, or 32000 ticks, later. Audio counts on its
    // own: 47 * 1024 = 48128.
    const Fragment fragments[] = {
        {2, 1, 0, 16336},      // per-sample durations
        {4, 1, 16336, 16000},  //
        {4, 2, 49144, 48128},  // audio: 47 samples of the tfhd default 1024
        {8, 1, 48336, 15984},
    };
    for (const Fragment& f : fragments) {
        const auto timing = parse_moof_track_timing(top[f.box].body, f.track);
        ASSERT_TRUE(timing.has_value()) << "box " << f.box << " track " << f.track;
        EXPECT_EQ(timing->base_decode_time, f.base) << "box " << f.box << " track " << f.track;
        EXPECT_EQ(timing->duration, f.duration) << "box " << f.box << " track " << f.track;
    }
    // A track that the fragment lacks gives no value, not a timing of zero.
    EXPECT_FALSE(parse_moof_track_timing(top[2].body, 3).has_value());

    // moof + mdat as the slicer holds them: the sequence number is rewritten
    // and the timing still reads the same.
    Bytes fragment(out.begin() + static_cast<std::ptrdiff_t>(top[2].offset),
                   out.begin() + static_cast<std::ptrdiff_t>(top[3].offset + top[3].size));
    // The copy starts at the moof, since the patcher refuses a fragment that begins with another
    // box.
    ASSERT_TRUE(patch_moof_sequence_number(fragment, 42));
    const auto moof = mp4_box_children(view(fragment));
    ASSERT_EQ(moof.size(), 2u);
    const auto mfhd = mp4_box_children(moof[0].body);
    ASSERT_FALSE(mfhd.empty());
    EXPECT_EQ(mfhd[0].type, "mfhd");
    EXPECT_EQ(Bytes(mfhd[0].body.begin(), mfhd[0].body.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 42}));
    const auto timing = parse_moof_track_timing(moof[0].body, 1);
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(timing->duration, 16336u);
}

}  // namespace
}  // namespace platform_media::fmp4_test
