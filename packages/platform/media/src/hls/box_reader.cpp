/*
 * Reads top-level MP4 boxes one at a time from an asynchronous byte source. next() asks fill() for
 * bytes and takes them with consume(), which copies them out only for box types the caller wants
 * to keep. Between calls the position in the buffer carries over, so calls must follow one another
 * on the same reader. Running out of input gives an empty result, even inside a box of known size,
 * while a bad or too large size gives an error.
 */
#include "platform_media/fmp4_slicer.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace platform_media {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

std::uint64_t big_endian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

SliceResult<std::optional<Mp4BoxRead>> fail(const char* message) {
    return {boost::system::in_place_error, SliceError{message}};
}

}  // namespace

void throw_exception_from_error(const SliceError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

Mp4BoxReader::Mp4BoxReader(AsyncByteReader& source) : source_(source) {}

Task<bool> Mp4BoxReader::fill(std::size_t n) {
    while (buf_.size() - pos_ < n) {
        if (eof_)
            co_return false;
        // Consumed bytes are dropped before more are read, so the buffer does not grow with the
        // length of the stream.
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        auto piece = co_await source_.read_some(kReadChunk);
        if (!piece) {
            // The end is remembered, so later calls do not read the source again.
            eof_ = true;
            co_return false;
        }
        if (buf_.empty())
            buf_ = std::move(*piece);
        else
            buf_ += *piece;
    }
    co_return true;
}

void Mp4BoxReader::consume(std::size_t n, std::string* into) {
    if (into)
        into->append(buf_, pos_, n);
    pos_ += n;
}

Task<SliceResult<std::optional<Mp4BoxRead>>> Mp4BoxReader::next(
    bool (*keep)(std::string_view type)) {
    if (!co_await fill(8))
        co_return std::nullopt;
    std::string header;
    consume(8, &header);
    const auto size32 = big_endian(header, 0, 4);
    std::uint64_t size = size32;
    const bool to_end = size32 == 0;
    if (size32 == 1) {
        if (!co_await fill(8))
            co_return std::nullopt;
        consume(8, &header);
        size = big_endian(header, 8, 8);
        // The size counts its own 16-byte header; a smaller value would wrap the subtraction that
        // computes the remaining bytes.
        if (size < 16)
            co_return fail("invalid 64-bit MP4 box size");
    } else if (!to_end && size32 < 8) {
        co_return fail("invalid 32-bit MP4 box size");
    }
    // Checked before the reserve below, so a huge declared size cannot trigger a matching
    // allocation.
    if (!to_end && size > kMaxMp4BoxBytes)
        co_return fail("MP4 box exceeds max size");

    Mp4BoxRead box{header.substr(4, 4), {}};
    // A box that is not kept is still consumed to its end, and is returned with its type and no
    // bytes.
    std::string* into = keep(box.type) ? &box.bytes : nullptr;
    if (into) {
        into->reserve(to_end ? kReadChunk : static_cast<std::size_t>(size));
        *into = header;
    }
    // Size 0 means the box runs to the end of the source, so here the end of input completes it.
    // The limit is applied to the running total instead.
    if (to_end) {
        std::uint64_t total = header.size();
        for (;;) {
            const std::size_t available = buf_.size() - pos_;
            total += available;
            if (total > kMaxMp4BoxBytes)
                co_return fail("MP4 box exceeds max size");
            consume(available, into);
            if (!co_await fill(1))
                break;
        }
        co_return box;
    }
    // A box of size 100 with an 8-byte header has 92 bytes left, taken in whatever pieces are
    // buffered.
    std::uint64_t left = size - header.size();
    while (left > 0) {
        if (buf_.size() == pos_ && !co_await fill(1))
            co_return std::nullopt;
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(left, static_cast<std::uint64_t>(buf_.size() - pos_)));
        consume(n, into);
        left -= n;
    }
    co_return box;
}

}  // namespace platform_media
