/*
 * Exercises keyframe inspection of Matroska and MP4 data, the byte sources it reads through, and
 * the segment plan built from its result. Layout tests assemble containers byte by byte, serve
 * them from an in-memory source that logs the requested ranges, and check both the result and, in
 * places, which reads were made to get it. The on-disk fixture repeats the work on real media
 * through a file source whose blocking reads run on a thread pool. The coroutines are mostly
 * driven to completion on the calling thread by run(), so tests read as plain synchronous code;
 * one stress test spreads them over several I/O threads instead.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "container_builder.hpp"
#include "platform_media/keyframes.hpp"
#include "temp_dir.hpp"
#include "test_media.hpp"

namespace platform_media::keyframes_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace container_builder;
using container_builder::Bytes;

// Size of the first read, 131072 bytes. Tests that need data outside it pad with a 200 KiB cluster
// or a larger mdat.
constexpr std::uint64_t kHead = 128 * 1024;

// Drives `task` to its end on an io_context run by the calling thread. One
// io_context serves every run and is never destroyed: a pool thread that
// handed a read's result back still holds a copy of the caller's executor
// for a moment, so the context must outlive the pool's threads, which end
// only at exit.
template <class T>
T run(Task<T> task) {
    static asio::io_context& io = *new asio::io_context;
    // An io_context that ran out of work stays stopped, and run() on it would return at once.
    // Without the restart, the second task would never execute and fut.get() would block for good.
    io.restart();
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    // The future is ready once run() has returned, so this doesn't wait; it yields the value or
    // rethrows what the task threw.
    return fut.get();
}

// A file in memory that records the ranges asked of it. Reads for which
// `hang` holds wait (for an hour) until they are cancelled.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(Bytes data) : data_(std::move(data)) {}

    std::uint64_t size() const override { return data_.size(); }

    Task<std::optional<Bytes>> read_range(std::uint64_t start, std::uint64_t end) override {
        // Logged before any check, so hanging and refused requests count too. Tests compare this
        // list with the exact ranges they expect, in order.
        reads.emplace_back(start, end);
        if (hang && hang(start)) {
            asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
            // as_tuple turns the cancellation error into a value rather than an exception, so a
            // cancelled read ends as a plain nullopt.
            co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return std::nullopt;
        }
        // `end` is inclusive, so start == end asks for one byte and only a smaller end is invalid.
        // An invalid range gives nullopt, while a start at or past the end of the data gives an
        // empty result.
        if (end < start)
            co_return std::nullopt;
        if (start >= data_.size())
            co_return Bytes{};
        // The inclusive end becomes an exclusive one and is clamped to the data: for 100 bytes, a
        // request for 95 to 200 stops at 100 and returns 5 bytes.
        const std::uint64_t stop = std::min<std::uint64_t>(end + 1, data_.size());
        co_return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(start),
                        data_.begin() + static_cast<std::ptrdiff_t>(stop));
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    // Chooses by start offset which reads stall; left empty, no read does.
    std::function<bool(std::uint64_t)> hang;

  private:
    Bytes data_;
};

// Blocks until the inspection ends, so a source local to the test safely outlives the coroutine
// that refers to it. The default limit is generous, so only tests that pass their own are about
// timing.
std::optional<KeyframeInspection> inspect(ByteSource& source,
                                          std::chrono::milliseconds limit = 10s) {
    return run(inspect_container_keyframes(source, limit));
}

// --- Matroska layouts ---------------------------------------------------------

// Offsets of `children` laid end to end (relative to the Segment's data start).
std::vector<std::uint64_t> offsets(const std::vector<Bytes>& children) {
    std::vector<std::uint64_t> out;
    std::uint64_t at = 0;
    for (const Bytes& c : children) {
        out.push_back(at);
        at += c.size();
    }
    return out;
}

Bytes mkv_file(const std::vector<Bytes>& children) {
    Bytes body;
    for (const Bytes& c : children)
        body = cat({body, c});
    // The `true` must stay in step with kSegmentData, which counts 12 bytes for the Segment
    // header: the 4-byte ID and 8 bytes of size.
    return cat({ebml_header(), el(kSegment, body, true)});
}

// File offset of the Segment's data: EBML header (16 bytes), Segment header (12).
constexpr std::uint64_t kSegmentData = 16 + 12;

// A scale of 1,000,000 ns makes one tick a millisecond, so 4000 ticks are 4 s and the cue times
// below, 0 to 3000, are 0 to 3 s.
const Bytes kInfo4s =
    el(kInfo, cat({uint_el(kTimecodeScale, 1'000'000), float8_el(kDuration, 4000.0)}));
const Bytes kOneVideoTrack = el(kTracks, track(1, 1));
const Bytes kCues0123 =
    el(kCues, cat({cue(0, {1}), cue(1000, {1}), cue(2000, {1}), cue(3000, {1})}));

// A cluster of about 200 KiB holding, inside its data, a stale Cues element
// that only a byte search of the tail would find.
Bytes cluster_with_decoy() {
    Bytes body = cat({Bytes(1000, 0), el(kCues, cue(7000, {1})), Bytes(200 * 1024, 0)});
    return el(kCluster, body, true);
}

TEST(InspectMkv, CuesAtTheEndFoundThroughTheSeekPosition) {
    std::vector<Bytes> c = {{}, kInfo4s, kOneVideoTrack, cluster_with_decoy(), kCues0123};
    // Built twice: the offsets of later children depend on the size of this SeekHead, so one with
    // position 0 holds the place while they are measured. This works because the final entry takes
    // as many bytes as the placeholder; otherwise the position written would be off.
    c[0] = el(kSeekHead, seek(kCues, 0));
    c[0] = el(kSeekHead, seek(kCues, offsets(c)[4]));
    MemorySource source(mkv_file(c));

    auto got = inspect(source);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->keyframes, (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(got->duration, 4.0);

    // The head, the 16-byte Cues header, the Cues body: no tail read.
    const std::uint64_t cues_at = kSegmentData + offsets(c)[4];
    // The exact count is what rules out a tail read; the right keyframes alone wouldn't prove that
    // the seek entry was used.
    ASSERT_EQ(source.reads.size(), 3u);
    EXPECT_EQ(source.reads[0], std::make_pair(std::uint64_t{0}, kHead - 1));
    EXPECT_EQ(source.reads[1], std::make_pair(cues_at, cues_at + 15));
    // The Cues element is the last child, so its body ends with the file.
    EXPECT_EQ(source.reads[2].second, source.size() - 1);
}

TEST(InspectMkv, CuesWithoutSeekEntryFoundByTheTailScan) {
    // SeekHead names only Info; the file is above 128 KiB.
    std::vector<Bytes> c = {{}, kInfo4s, kOneVideoTrack, cluster(200 * 1024), kCues0123};
    c[0] = el(kSeekHead, seek(kInfo, 0));
    c[0] = el(kSeekHead, seek(kInfo, offsets(c)[1]));
    MemorySource source(mkv_file(c));
    auto got = inspect(source);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->keyframes, (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(got->duration, 4.0);

    // At most 128 KiB: the whole file was the head, and no tail is searched.
    MemorySource small(mkv_file({kInfo4s, kOneVideoTrack, cluster(1024), kCues0123}));
    got = inspect(small);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->keyframes.empty());
    EXPECT_EQ(got->duration, 4.0);
    EXPECT_EQ(small.reads.size(), 1u);
}

TEST(InspectMkv, CuePointsOfOtherTracksIgnoredWhenTheVideoTrackIsKnown) {
    const Bytes cues =
        el(kCues, cat({cue(0, {2}), cue(500, {1}), cue(1000, {1, 2}), cue(1500, {})}));
    // The arguments of track() are number, then type, with 1 for video and 2 for audio. Track 2 is
    // therefore the video track, and only the cues at 0 and 1000 ticks name it, which gives {0,
    // 1}.
    const Bytes tracks = el(kTracks, cat({track(1, 2), track(2, 1)}));
    struct Row {
        const char* name;
        std::vector<Bytes> children;
        std::vector<double> keyframes;
    };
    // Without a known video track there is nothing to filter by, so the four cue points count,
    // even the one at 1500 that names no track.
    const std::vector<Row> rows = {
        {"tracks in the head", {kInfo4s, tracks, cues, cluster(100)}, {0, 1}},
        {"no video track known", {kInfo4s, cues, cluster(100)}, {0, 0.5, 1, 1.5}},
        {"audio-only tracks",
         {kInfo4s, el(kTracks, track(1, 2)), cues, cluster(100)},
         {0, 0.5, 1, 1.5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemorySource source(mkv_file(row.children));
        auto got = inspect(source);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->keyframes, row.keyframes);
    }
}

TEST(InspectMkv, TimecodeScaleAndFloatDuration) {
    struct Row {
        const char* name;
        Bytes info;
        std::uint64_t cue_time;
        double keyframe;
        std::optional<double> duration;
    };
    // Seconds are ticks times scale divided by 1e9. With no TimecodeScale the Matroska default of
    // 1,000,000 ns applies, so 2500 ticks are 2.5 s; at 100,000 ns it takes 25,000 ticks to reach
    // the same time. The rows also cover Duration as a 4-byte and an 8-byte float, and its
    // absence, which must give nullopt and not 0.
    const std::vector<Row> rows = {
        {"no TimecodeScale: milliseconds", el(kInfo, float4_el(kDuration, 4000.0f)), 2500, 2.5,
         4.0},
        {"0.1 ms ticks",
         el(kInfo, cat({uint_el(kTimecodeScale, 100'000), float8_el(kDuration, 40000.0)})), 25000,
         2.5, 4.0},
        {"no Duration", el(kInfo, uint_el(kTimecodeScale, 1'000'000)), 1000, 1.0, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemorySource source(
            mkv_file({row.info, kOneVideoTrack, el(kCues, cue(row.cue_time, {1})), cluster(10)}));
        auto got = inspect(source);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->keyframes, (std::vector<double>{row.keyframe}));
        EXPECT_EQ(got->duration, row.duration);
    }
}

TEST(InspectMkv, FollowsANestedSeekHeadToElementsAtTheEnd) {
    const Bytes tracks = el(kTracks, cat({track(1, 2), track(2, 1)}));
    const Bytes cues = el(kCues, cat({cue(0, {2}), cue(1000, {1}), cue(2000, {2})}));
    auto second_head = [](std::uint64_t info, std::uint64_t trk, std::uint64_t cu) {
        return el(kSeekHead, cat({seek(kInfo, info), seek(kTracks, trk), seek(kCues, cu)}));
    };
    // The first SeekHead knows only the second one, which lies beyond the 200 KiB cluster, so
    // Info, Tracks and Cues can be located by following two hops.
    std::vector<Bytes> c = {el(kSeekHead, seek(kSeekHead, 0)),
                            cluster(200 * 1024),
                            kInfo4s,
                            tracks,
                            cues,
                            second_head(0, 0, 0)};
    // Measured with placeholders in both SeekHeads. Only the size of c[0] matters for these
    // offsets, since c[5] is last and nothing follows it.
    const auto off = offsets(c);
    c[0] = el(kSeekHead, seek(kSeekHead, off[5]));
    c[5] = second_head(off[2], off[3], off[4]);
    MemorySource source(mkv_file(c));

    auto got = inspect(source);
    ASSERT_TRUE(got);
    // Track 2 is the video track, so the cue at 1000, which names track 1, is dropped. A 1 in this
    // list would mean that Tracks had not been reached through the second SeekHead.
    EXPECT_EQ(got->keyframes, (std::vector<double>{0, 2}));
    EXPECT_EQ(got->duration, 4.0);
}

TEST(InspectMkv, SeekPositionsOutsideTheFileGiveNoIndex) {
    // Positions are relative to the Segment data at offset 28, so adding that to the largest
    // 64-bit value wraps round to 27, and max - 3 wraps to 24, both inside the file. The sum must
    // not be mistaken for a valid offset. The 1 GiB position doesn't wrap but is far past the end.
    const Bytes head_seeks =
        el(kSeekHead,
           cat({seek(kCues, std::numeric_limits<std::uint64_t>::max()), seek(kTracks, 1u << 30),
                seek(kSeekHead, std::numeric_limits<std::uint64_t>::max() - 3)}));
    MemorySource source(mkv_file({head_seeks, kInfo4s, cluster(200 * 1024)}));
    auto got = inspect(source);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->keyframes.empty());
    EXPECT_EQ(got->duration, 4.0);
}

TEST(InspectMkv, AStalledCuesReadEndsAtItsOwnLimit) {
    std::vector<Bytes> c = {{}, kInfo4s, kOneVideoTrack, cluster(200 * 1024), kCues0123};
    c[0] = el(kSeekHead, seek(kCues, 0));
    c[0] = el(kSeekHead, seek(kCues, offsets(c)[4]));
    MemorySource source(mkv_file(c));
    const std::uint64_t cues_at = kSegmentData + offsets(c)[4];
    // The head read starts at 0 and is served normally; only reads from the Cues onward stall.
    source.hang = [cues_at](std::uint64_t start) { return start >= cues_at; };

    // The overall limit is far away: the Cues fetch gives up on its own and
    // what the head gave is kept.
    auto got = inspect(source, 60s);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->keyframes.empty());
    EXPECT_EQ(got->duration, 4.0);
}

TEST(InspectContainer, OverallLimitGivesNothing) {
    MemorySource source(mkv_file({kInfo4s, kCues0123}));
    // Even the head read stalls, so nothing is known when the limit strikes and the result is
    // nullopt. Compare the stalled Cues read, where the head had been parsed and its duration was
    // kept.
    source.hang = [](std::uint64_t) { return true; };
    EXPECT_FALSE(inspect(source, 20ms));
}

TEST(InspectContainer, UnknownContainersGiveNothing) {
    const std::string text = "This is not a video file.\n";
    // Empty input, plain text and a block of one repeated byte: unrecognised data gives nullopt,
    // not an inspection with empty fields.
    for (const Bytes& data : {Bytes{}, Bytes(text.begin(), text.end()), Bytes(4096, 0x47)}) {
        MemorySource source(data);
        EXPECT_FALSE(inspect(source));
    }
}

// --- MP4 layouts ----------------------------------------------------------------

const Bytes kMoov =
    box("moov",
        cat({mvhd(1000, 4000), trak("vide", 24, cat({stts({{96, 1}}), stss({1, 25, 49, 73})}))}));

TEST(InspectMp4, MoovAfterMdatFoundByWalkingBoxHeadersFromTheFile) {
    const Bytes mdat = box("mdat", Bytes(300 * 1024, 0));
    MemorySource source(cat({box("ftyp", Bytes(8, 0)), mdat, kMoov}));
    auto got = inspect(source);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->keyframes, (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(got->duration, 4.0);
    // The head, the moov header past it, the moov body.
    const std::uint64_t moov_at = 16 + mdat.size();
    ASSERT_EQ(source.reads.size(), 3u);
    // Sixteen bytes cover the longest size encoding: 4 of size, 4 of type and 8 of 64-bit size.
    // This moov uses the short form, so its body read starts at moov_at + 8. The mdat payload past
    // the head is never fetched.
    EXPECT_EQ(source.reads[1], std::make_pair(moov_at, moov_at + 15));
    EXPECT_EQ(source.reads[2], std::make_pair(moov_at + 8, source.size() - 1));
}

TEST(InspectMp4, BoxWalkTable) {
    // An mdat with a 64-bit size, then the moov.
    const Bytes large_mdat =
        cat({be(1, 4), {'m', 'd', 'a', 't'}, be(16 + 200 * 1024, 8), Bytes(200 * 1024, 0)});
    // Each empty box is 8 bytes, so cutting 8 bytes off the end leaves 63 whole boxes. The two
    // rows pin the walk's limit: a moov that is the 64th box is found, one that is the 65th is
    // not.
    Bytes many_boxes;
    for (int i = 0; i < 64; ++i)
        many_boxes = cat({many_boxes, box("free", {})});
    // The size field still states the full length, so the box claims one byte more than the file
    // has.
    Bytes moov_past_end = kMoov;
    moov_past_end.resize(kMoov.size() - 1);
    // A moov of 16 MiB and one byte of body, inside a file that holds it.
    Bytes big_moov = cat({be(8 + 16 * 1024 * 1024 + 1, 4), {'m', 'o', 'o', 'v'}});
    big_moov.resize(8 + 16 * 1024 * 1024 + 1, 0);

    struct Row {
        const char* name;
        Bytes file;
        bool found;
    };
    // In the "size 0 box" row the mdat runs to the end of the file by the MP4 rules, so the moov
    // bytes after it are its payload, not a box of their own.
    const std::vector<Row> rows = {
        {"moov first", kMoov, true},
        {"64-bit mdat size", cat({box("ftyp", {}), large_mdat, kMoov}), true},
        {"63 boxes before moov", cat({Bytes(many_boxes.begin(), many_boxes.end() - 8), kMoov}),
         true},
        {"64 boxes before moov", cat({many_boxes, kMoov}), false},
        {"moov past the end", cat({box("ftyp", {}), moov_past_end}), false},
        {"size 0 box", cat({box("ftyp", {}), be(0, 4), {'m', 'd', 'a', 't'}, kMoov}), false},
        {"moov body above 16 MiB", cat({box("ftyp", {}), big_moov}), false},
        {"no moov", cat({box("ftyp", {}), box("mdat", Bytes(10, 0))}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemorySource source(row.file);
        auto got = inspect(source);
        EXPECT_EQ(got.has_value(), row.found);
        if (got) {
            EXPECT_EQ(got->keyframes, (std::vector<double>{0, 1, 2, 3}));
        }
    }
}

// --- Files made by ffmpeg ------------------------------------------------------

class KeyframesOnDisk : public ::testing::Test {
  protected:
    // One pool shared by the fixture's tests, created on first use and joined when static objects
    // are destroyed at exit.
    static asio::thread_pool& pool() {
        static asio::thread_pool p(2);
        return p;
    }
    // FileByteSource is told the size and doesn't find it out itself, which is how later tests can
    // describe a file that isn't there.
    static FileByteSource source_for(const fs::path& path) {
        return FileByteSource(path, fs::file_size(path), pool().get_executor());
    }
    static std::optional<KeyframeInspection> inspect_file(const std::string& name) {
        auto source = source_for(test_media::file(name));
        return inspect(source);
    }
};

TEST_F(KeyframesOnDisk, MediaFiles) {
    struct Row {
        const char* file;
        std::vector<double> keyframes;
        double duration;
        double tolerance;  // of keyframe times
    };
    // x264 with a keyframe every 24 frames at 24 fps: one a second. Matroska
    // times start at the audio priming shift (21 ms).
    const std::vector<Row> rows = {
        {"h264_aac.mkv", {0, 1, 2, 3}, 4.02, 0.03},
        {"h264_aac.mp4", {0, 1, 2, 3}, 4.02, 0},
        {"hls/moov_at_end.mp4", {0, 1, 2, 3}, 4.02, 0},
        {"hls/all_keyframes.mp4", {}, 4.0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        auto got = inspect_file(row.file);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->keyframes.size(), row.keyframes.size());
        for (std::size_t i = 0; i < row.keyframes.size(); ++i)
            EXPECT_NEAR(got->keyframes[i], row.keyframes[i], row.tolerance) << i;
        ASSERT_TRUE(got->duration);
        EXPECT_NEAR(*got->duration, row.duration, 0.05);
    }
}

TEST_F(KeyframesOnDisk, SixtySecondFile) {
    auto got = inspect_file("long/h264_aac_60s.mp4");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->keyframes.size(), 60u);
    for (std::size_t i = 0; i < 60; ++i)
        EXPECT_EQ(got->keyframes[i], static_cast<double>(i));
    ASSERT_TRUE(got->duration);
    EXPECT_NEAR(*got->duration, 60.0, 0.05);
}

TEST_F(KeyframesOnDisk, OtherContainersGiveNothing) {
    // The last name ends in .mp4 but must still be refused: inspection works on the source's
    // bytes, and the file name has no say.
    for (const char* name : {"mpeg4.avi", "h264_aac.ts", "not_media.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(inspect_file(name));
    }
}

TEST_F(KeyframesOnDisk, FileByteSourceRanges) {
    test_fs::TempDir dir("velta-keys");
    const fs::path path = dir.path() / "bytes";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 100; ++i)
            out.put(static_cast<char>(i));
    }
    auto source = source_for(path);
    auto read = [&](std::uint64_t start, std::uint64_t end) {
        return run(source.read_range(start, end));
    };
    auto span_of = [](std::uint8_t from, std::uint8_t to) {
        Bytes b;
        for (int v = from; v <= to; ++v)
            b.push_back(static_cast<std::uint8_t>(v));
        return b;
    };
    EXPECT_EQ(read(10, 19), span_of(10, 19));
    EXPECT_EQ(read(0, 0), span_of(0, 0));
    EXPECT_EQ(read(95, 200), span_of(95, 99));              // short at the end
    EXPECT_EQ(read(0, kMaxRangeRead - 1), span_of(0, 99));  // 16 MiB asked: allowed
    EXPECT_EQ(read(100, 150), Bytes{});                     // start at the end
    EXPECT_EQ(read(1000, 1001), Bytes{});
    // Ends are inclusive, so 0 to kMaxRangeRead is kMaxRangeRead + 1 bytes.
    EXPECT_EQ(read(0, kMaxRangeRead), std::nullopt);  // one byte above the cap
    // This range also starts past the end, which alone would give empty bytes as in the 1000 to
    // 1001 case. The nullopt shows that the cap takes precedence.
    EXPECT_EQ(read(1000, 1000 + kMaxRangeRead), std::nullopt);
    // The length, end - start + 1, would wrap to 0 here and slip under the cap if it were computed
    // that way.
    EXPECT_EQ(read(0, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    EXPECT_EQ(read(5, 4), std::nullopt);

    // The constructor accepts a path that doesn't exist; the failure surfaces as nullopt from the
    // read.
    FileByteSource missing(dir.path() / "missing", 100, pool().get_executor());
    EXPECT_EQ(run(missing.read_range(0, 9)), std::nullopt);
}

TEST_F(KeyframesOnDisk, FileByteSourceResumesOnTheCallersExecutor) {
    test_fs::TempDir dir("velta-keys");
    const fs::path path = dir.path() / "bytes";
    std::ofstream(path) << "0123456789";
    auto source = source_for(path);
    // The thread id is taken after the co_await. The file is read on the pool, but run() drives
    // the io_context on this thread, so equal ids mean that the coroutine was resumed through its
    // own executor and not on a pool thread.
    auto task = [](FileByteSource& s) -> Task<std::pair<bool, std::thread::id>> {
        auto bytes = co_await s.read_range(0, 9);
        co_return std::make_pair(bytes && bytes->size() == 10, std::this_thread::get_id());
    };
    auto [ok, thread] = run(task(source));
    EXPECT_TRUE(ok);
    EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(KeyframesOnDisk, ReadOnABusyPoolEndsAtTheLimit) {
    test_fs::TempDir dir("velta-keys");
    const fs::path path = dir.path() / "bytes";
    std::ofstream(path) << "0123456789";
    // A one-thread pool kept busy until the read has given up.
    asio::thread_pool busy(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Must be posted before the read: it occupies the only thread, so the read's job can only
    // queue behind it and the 20 ms limit is certain to come first.
    asio::post(busy, [released] { released.wait(); });
    FileByteSource source(path, 10, busy.get_executor());

    EXPECT_EQ(run(read_range_within(source, 0, 9, 20ms)), std::nullopt);
    // Has to precede the next read, which shares the blocked thread and would otherwise time out
    // as well.
    release.set_value();
    // Unblocked, the same source reads; the abandoned read's job ends unseen.
    EXPECT_EQ(run(read_range_within(source, 0, 1, 10s)), (Bytes{'0', '1'}));
    busy.join();
}

TEST_F(KeyframesOnDisk, ReadsRacingTheirLimitsCompleteOnce) {
    test_fs::TempDir dir("velta-keys");
    const fs::path path = dir.path() / "bytes";
    const Bytes content(256 * 1024, 0x5A);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    // One blocking thread: the reads queue behind each other, so that limits
    // of 0 to 2 ms end some of them before, some during, some after their job.
    asio::thread_pool one_thread(1);
    FileByteSource source(path, content.size(), one_thread.get_executor());

    // On four I/O threads the blocking job and the timer finish in either
    // order; each read completes once, with the bytes or with nothing (the
    // sanitizer build sees any misuse).
    asio::io_context io;
    // Atomic because the coroutines finish on four threads at once.
    std::atomic<int> good{0}, timed_out{0}, wrong{0};
    // The coroutines use this lambda's captures by reference while they run, so the lambda, the
    // counters and the source must stay alive until the I/O threads are joined.
    auto one = [&](std::chrono::milliseconds limit) -> Task<void> {
        auto got = co_await read_range_within(source, 0, content.size() - 1, limit);
        if (!got)
            ++timed_out;
        else if (*got == content)
            ++good;
        else
            ++wrong;
    };
    constexpr int kReads = 300;
    // Spawned before any thread calls run(), which would return at once on a context without work.
    // Limits cycle through 0, 1 and 2 ms, 100 reads each.
    for (int i = 0; i < kReads; ++i)
        asio::co_spawn(io, one(std::chrono::milliseconds(i % 3)), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    for (auto& t : threads)
        t.join();
    // Jobs of reads that timed out may still be queued; joining lets them finish while the source
    // and the context exist.
    one_thread.join();
    EXPECT_EQ(wrong, 0);
    // The split between the two counts depends on timing, but their sum doesn't. A read that
    // completed twice, or one that ended in an exception, which `detached` drops, would make it
    // differ from 300.
    EXPECT_EQ(good + timed_out, kReads);
}

// --- Plan for a file -------------------------------------------------------------

std::vector<SegmentSpan> spans(std::initializer_list<std::pair<double, double>> list) {
    std::vector<SegmentSpan> out;
    for (auto [start, duration] : list)
        out.push_back(SegmentSpan{out.size(), start, duration});
    return out;
}

PlanResult plan(std::optional<double> probe, ByteSource& source,
                std::chrono::milliseconds limit = 4s) {
    return run(plan_for_file(probe, source, limit));
}

TEST(PlanForFile, DurationChoice) {
    // Keyframes every second; the container says 4 s.
    const Bytes four_seconds = mkv_file({kInfo4s, kOneVideoTrack, kCues0123, cluster(10)});
    const Bytes no_duration = mkv_file({kOneVideoTrack, kCues0123, cluster(10)});
    // No TimecodeScale, so ticks are milliseconds: 259,200,000 of them are 259,200 s, or 72 h.
    const Bytes three_days =
        mkv_file({el(kInfo, float8_el(kDuration, 259'200'000.0)), kOneVideoTrack, cluster(10)});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        std::optional<double> probe;
        const Bytes* file;
        std::optional<double> duration;  // of the plan
        std::optional<PlanFailure::Kind> failure;
    };
    // A probe counts only if it is a positive number; otherwise the container's duration steps in.
    // NaN needs its own row because it compares false with everything, so a check like `probe <=
    // 0` would let it through. The 48 h limit is inclusive (172,800 s passes, 172,800.5 s doesn't)
    // and holds for either origin of the duration.
    const std::vector<Row> rows = {
        {"probe preferred", 10.0, &four_seconds, 10.0, std::nullopt},
        {"no probe: container", std::nullopt, &four_seconds, 4.0, std::nullopt},
        {"zero probe: container", 0.0, &four_seconds, 4.0, std::nullopt},
        {"NaN probe: container", nan, &four_seconds, 4.0, std::nullopt},
        {"negative probe: container", -3.0, &four_seconds, 4.0, std::nullopt},
        {"neither", std::nullopt, &no_duration, std::nullopt, PlanFailure::Kind::unknown_duration},
        {"probe above 48 h", 172'800.5, &four_seconds, std::nullopt, PlanFailure::Kind::too_long},
        {"probe of exactly 48 h", 172'800.0, &four_seconds, 172'800.0, std::nullopt},
        {"container above 48 h", std::nullopt, &three_days, std::nullopt,
         PlanFailure::Kind::too_long},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemorySource source(*row.file);
        auto got = plan(row.probe, source);
        // Rows that expect a failure have no plan duration, so row.duration is dereferenced only
        // in the other branch.
        if (row.failure) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, *row.failure);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->duration, *row.duration);
        }
    }

    MemorySource unknown(no_duration);
    EXPECT_EQ(plan(std::nullopt, unknown).error().message(), "Media duration unknown");
    MemorySource long_file(three_days);
    auto refused = plan(std::nullopt, long_file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().too_long.duration, 259'200.0);
    EXPECT_EQ(refused.error().message(), refused.error().too_long.message());
}

TEST_F(KeyframesOnDisk, PlanForFileCutsAtKeyframesOrUniformly) {
    // Keyframes 0, 1, 2, 3 on a 4-s file: a 1-s first span, then the rest
    // (no keyframe 4 s after the first cut).
    auto mp4 = source_for(test_media::file("h264_aac.mp4"));
    // The probe's 4.0 is used rather than the container's roughly 4.02 s, which is why the last
    // span is exactly 3 s long.
    auto got = plan(4.0, mp4);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->keyframe_aligned);
    EXPECT_EQ(got->spans, spans({{0, 1}, {1, 3}}));

    // The 60-s file, keyframes every second: 1, then 4-s spans.
    auto long_mp4 = source_for(test_media::file("long/h264_aac_60s.mp4"));
    got = plan(60.0, long_mp4);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->keyframe_aligned);
    // 1 + 14 * 4 = 57 s, and the remaining 3 s form the 16th span. Span 14 starts at 1 + 13 * 4 =
    // 53.
    ASSERT_EQ(got->spans.size(), 16u);
    EXPECT_EQ(got->spans[0], (SegmentSpan{0, 0, 1}));
    EXPECT_EQ(got->spans[1], (SegmentSpan{1, 1, 4}));
    EXPECT_EQ(got->spans[14], (SegmentSpan{14, 53, 4}));
    EXPECT_EQ(got->spans[15], (SegmentSpan{15, 57, 3}));

    // An unreadable file: uniform spans of 1, 4, 4, 1 s over 10 s.
    FileByteSource missing("/nonexistent/velta-keys.mkv", 1'000'000, pool().get_executor());
    got = plan(10.0, missing);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->keyframe_aligned);
    EXPECT_EQ(got->spans, spans({{0, 1}, {1, 4}, {5, 4}, {9, 1}}));
}

TEST(PlanForFile, InspectionPastItsLimitFallsBackToUniform) {
    MemorySource source(mkv_file({kInfo4s, kOneVideoTrack, kCues0123}));
    source.hang = [](std::uint64_t) { return true; };
    // The file does hold usable cues, but no read ever returns, so the plan rests on the probe
    // alone and matches the one for an unreadable file.
    auto got = plan(10.0, source, 20ms);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->keyframe_aligned);
    EXPECT_EQ(got->spans, spans({{0, 1}, {1, 4}, {5, 4}, {9, 1}}));
}

}  // namespace
}  // namespace platform_media::keyframes_test
