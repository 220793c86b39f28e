// Fuzzes the MP4 box readers. Input: one byte naming the track of the
// fragment-timing reads, one byte choosing how the streaming box reader gets
// its bytes (bits 0-5: n, for chunks of n³ bytes, or all at once for 0;
// bits 6-7: which boxes it keeps), then the buffer, read as a moov or moof body and as a
// file whose top-level moov and moof boxes are read too.
//
// Checks: children lie end to end inside their parent, nested 8 deep;
// the keyframe reader's header agrees with the children walk; durations are
// positive and keyframe times finite, non-negative and in order; a patched
// sequence number reads back, changes nothing else and leaves fragment
// timing as it was; the streaming reader yields the boxes of the children
// walk, byte for byte, and fails only on a complete header with a bad size.
#include "platform_media/fmp4.hpp"
#include "platform_media/fmp4_slicer.hpp"
#include "platform_media/keyframes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace platform_media;

// Stops the run with the failed condition and its line.
#define CHECK(condition) ((condition) ? void() : fail(#condition, __LINE__))

[[noreturn]] void fail(const char* condition, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, line, condition);
    std::abort();
}

std::uint32_t be32_at(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

std::uint64_t be64_at(ByteView b, std::size_t at) {
    return static_cast<std::uint64_t>(be32_at(b, at)) << 32 | be32_at(b, at + 4);
}

// Checks the children of `bytes` and of their bodies down to `depth` levels;
// returns the offset where the walk of `bytes` stopped.
std::size_t check_children(ByteView bytes, int depth) {
    std::size_t at = 0;
    for (const Mp4Box& box : mp4_box_children(bytes)) {
        CHECK(box.offset == at);
        CHECK(box.header == 8 || box.header == 16);
        CHECK(box.size >= box.header && box.size <= bytes.size() - at);
        CHECK(box.type ==
              std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 4), 4));
        CHECK(box.body.data() == bytes.data() + at + box.header);
        CHECK(box.body.size() == box.size - box.header);

        const std::uint32_t size32 = be32_at(bytes, at);
        auto header = read_mp4_box_header(bytes, at);
        if (size32 == 0) {
            CHECK(!header);
            CHECK(at + box.size == bytes.size());
        } else {
            CHECK(header && header->size == box.size && header->type == box.type &&
                  header->header_len == box.header);
        }
        if (depth > 0)
            check_children(box.body, depth - 1);
        at += box.size;
    }
    return at;
}

void check_moov(ByteView moov_body) {
    if (auto meta = parse_video_track_meta(moov_body))
        CHECK(meta->timescale != 0);
    auto inspection = parse_mp4_moov(moov_body);
    if (!inspection)
        return;
    CHECK(!inspection->duration ||
          (std::isfinite(*inspection->duration) && *inspection->duration > 0));
    CHECK(inspection->keyframes.size() <= moov_body.size() / 4);
    for (std::size_t i = 0; i < inspection->keyframes.size(); ++i) {
        const double t = inspection->keyframes[i];
        CHECK(std::isfinite(t) && t >= 0);
        CHECK(i == 0 || inspection->keyframes[i - 1] <= t);
    }
}

bool same_timing(const std::optional<FragmentTiming>& a, const std::optional<FragmentTiming>& b) {
    if (!a || !b)
        return !a && !b;
    return a->base_decode_time == b->base_decode_time && a->duration == b->duration;
}

bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

// Patches the moof at the start of a copy of `original` and checks that the
// mfhd number reads back, that nothing else changed and that the timing of
// `track_id` stayed as it was.
void check_patch(ByteView original, std::uint32_t sequence, std::uint32_t track_id) {
    std::vector<std::uint8_t> copy(original.begin(), original.end());
    if (!patch_moof_sequence_number(copy, sequence)) {
        CHECK(same_bytes(copy.data(), original.data(), copy.size()));
        return;
    }
    const auto boxes = mp4_box_children(copy);
    CHECK(!boxes.empty() && boxes[0].offset == 0 && boxes[0].type == "moof");
    const auto inner = mp4_box_children(boxes[0].body);
    const auto mfhd =
        std::find_if(inner.begin(), inner.end(), [](const Mp4Box& b) { return b.type == "mfhd"; });
    CHECK(mfhd != inner.end() && mfhd->body.size() >= 8);
    CHECK(be32_at(mfhd->body, 4) == sequence);
    const auto field = static_cast<std::size_t>(mfhd->body.data() - copy.data()) + 4;
    CHECK(same_bytes(copy.data(), original.data(), field));
    CHECK(
        same_bytes(copy.data() + field + 4, original.data() + field + 4, copy.size() - field - 4));

    const auto before = mp4_box_children(original);
    CHECK(!before.empty() && before[0].size == boxes[0].size);
    CHECK(same_timing(parse_moof_track_timing(before[0].body, track_id),
                      parse_moof_track_timing(boxes[0].body, track_id)));
}

// --- the streaming box reader -------------------------------------------------

class ChunkSource final : public AsyncByteReader {
  public:
    ChunkSource(ByteView bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}

    Task<std::optional<std::string>> read_some(std::size_t max_bytes) override {
        if (pos_ == bytes_.size())
            co_return std::nullopt;
        const std::size_t n =
            std::min({chunk_ == 0 ? bytes_.size() : chunk_, max_bytes, bytes_.size() - pos_});
        std::string piece(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
        pos_ += n;
        co_return piece;
    }

  private:
    ByteView bytes_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

bool keep_all(std::string_view) {
    return true;
}
bool keep_none(std::string_view) {
    return false;
}
bool keep_m(std::string_view type) {
    return !type.empty() && type[0] == 'm';
}

struct ReaderRun {
    std::vector<Mp4BoxRead> boxes;
    bool failed = false;
};

Task<void> read_all(ChunkSource& source, bool (*keep)(std::string_view), ReaderRun& run) {
    Mp4BoxReader reader(source);
    // Every read consumes a header: the input bounds the number of boxes.
    for (;;) {
        auto next = co_await reader.next(keep);
        if (!next) {
            CHECK(!next.error().message.empty());
            run.failed = true;
            co_return;
        }
        if (!*next)
            co_return;
        run.boxes.push_back(std::move(**next));
    }
}

// Whether the reader must fail on what follows the last whole box: a header
// that is complete but whose size is below its length or above the limit.
bool bad_header_at(ByteView bytes, std::size_t at) {
    const std::size_t left = bytes.size() - at;
    if (left < 8)
        return false;
    const std::uint32_t size32 = be32_at(bytes, at);
    if (size32 == 1) {
        if (left < 16)
            return false;
        const std::uint64_t size64 = be64_at(bytes, at + 8);
        return size64 < 16 || size64 > kMaxMp4BoxBytes;
    }
    return (size32 >= 2 && size32 < 8) || size32 > kMaxMp4BoxBytes;
}

void check_reader(ByteView bytes, std::uint8_t mode) {
    static boost::asio::io_context io;
    constexpr bool (*kKeeps[])(std::string_view) = {keep_all, keep_none, keep_m, keep_all};
    bool (*keep)(std::string_view) = kKeeps[mode >> 6];
    const std::size_t n = mode & 0x3F;
    ChunkSource source(bytes, n * n * n);
    ReaderRun run;
    std::exception_ptr thrown;
    boost::asio::co_spawn(io, read_all(source, keep, run),
                          [&](std::exception_ptr e) { thrown = e; });
    io.restart();
    io.run();
    CHECK(!thrown);

    const auto boxes = mp4_box_children(bytes);
    CHECK(run.boxes.size() == boxes.size());
    std::size_t end = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Mp4BoxRead& read = run.boxes[i];
        CHECK(read.type == boxes[i].type);
        if (keep(read.type)) {
            CHECK(read.bytes.size() == boxes[i].size);
            CHECK(same_bytes(reinterpret_cast<const std::uint8_t*>(read.bytes.data()),
                             bytes.data() + boxes[i].offset, boxes[i].size));
        } else {
            CHECK(read.bytes.empty());
        }
        end = boxes[i].offset + boxes[i].size;
    }
    CHECK(run.failed == bad_header_at(bytes, end));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint32_t track_id = data[0];
    const std::uint8_t mode = data[1];
    const ByteView buffer(data + 2, size - 2);

    const std::size_t walked = check_children(buffer, 8);
    CHECK(walked <= buffer.size());
    CHECK(!read_mp4_box_header(buffer, buffer.size()));
    if (looks_like_mp4(buffer)) {
        auto first = read_mp4_box_header(buffer, 0);
        CHECK(first.has_value());
        constexpr std::string_view kFirst[] = {"ftyp", "moov", "mdat", "free", "skip", "wide"};
        CHECK(std::find(std::begin(kFirst), std::end(kFirst), first->type) != std::end(kFirst));
    }

    check_moov(buffer);
    parse_moof_track_timing(buffer, track_id);
    check_patch(buffer, 0xA5000000u | static_cast<std::uint32_t>(size), track_id);

    std::uint32_t sequence = 1;
    for (const Mp4Box& box : mp4_box_children(buffer)) {
        if (box.type == "moov")
            check_moov(box.body);
        else if (box.type == "moof")
            check_patch(buffer.subspan(box.offset, box.size), sequence++, track_id);
    }

    const std::string empty = build_empty_fmp4_fragment(sequence);
    CHECK(empty.size() == 32);
    check_patch(ByteView(reinterpret_cast<const std::uint8_t*>(empty.data()), empty.size()),
                ~sequence, track_id);

    check_reader(buffer, mode);
    return 0;
}
