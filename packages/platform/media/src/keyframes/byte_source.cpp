/*
 * Reads byte ranges of a file without blocking the calling coroutine, and can put a time limit on
 * a read. FileByteSource::read_range checks and clips the range, then posts an open-and-pread job
 * to a separate executor and suspends until the job or a cancellation completes a shared record.
 * read_range_within races a source's read against a timer, and a losing read is cancelled. A pread
 * already under way is not interrupted: the waiting coroutine goes on at once and the late bytes
 * are dropped.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform_media/keyframes.hpp"
#include "platform_media/on_strand.hpp"
#include "velta_base/fd.hpp"

namespace platform_media {

namespace {

namespace asio = boost::asio;

// `len` bytes from `start`, fewer when the file ends first; nothing when the
// file cannot be opened or read.
std::optional<Bytes> read_file_range(const std::filesystem::path& path, std::uint64_t start,
                                     std::size_t len) {
    velta::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    Bytes out(len);
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so the loop asks for the rest; with len 100 and a
    // first read of 60, the next one asks for 40 at start + 60.
    while (got < len) {
        const auto offset = static_cast<off_t>(start + got);
        const ssize_t n = ::pread(fd.get(), out.data() + got, len - got, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        // Zero means end of file, and the resize below trims the buffer to what was read.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// One read in flight: completed once, by the blocking job or by a
// cancellation, whichever comes first; the handler runs on its own executor.
template <class Handler>
struct PendingRead {
    explicit PendingRead(Handler h) : handler(std::move(h)) {}

    bool finished() const { return done.load(); }

    // The exchange lets just one caller through, so the handler is moved from once. Posting,
    // rather than calling it here, keeps the coroutine from resuming on the blocking job's thread
    // or inside the cancellation call.
    void complete(std::optional<Bytes> result) {
        if (done.exchange(true))
            return;
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
            std::move(h)(std::move(r));
        });
    }

    std::atomic<bool> done{false};
    Handler handler;
};

struct InitiateRead {
    template <class Handler>
    void operator()(Handler handler, asio::any_io_executor blocking, std::filesystem::path path,
                    std::uint64_t start, std::size_t len) const {
        auto op = std::make_shared<PendingRead<Handler>>(std::move(handler));
        // The slot is taken from op->handler because the parameter has been moved from by now.
        auto slot = asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected())
            slot.assign([op](asio::cancellation_type_t) { op->complete(std::nullopt); });
        asio::post(blocking, [op, path = std::move(path), start, len] {
            // A job that was still queued when the cancellation came skips the file work.
            if (op->finished())
                return;
            op->complete(read_file_range(path, start, len));
        });
    }
};

// The path is passed by value so that the job owns its copy and does not depend on a source that
// may be gone after a cancellation.
Task<std::optional<Bytes>> read_on(asio::any_io_executor blocking, std::filesystem::path path,
                                   std::uint64_t start, std::size_t len) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Bytes>)>(
        InitiateRead{}, asio::use_awaitable, std::move(blocking), std::move(path), start, len);
}

// The read with anything it throws (a cancelled caller, no memory) as nothing.
Task<std::optional<Bytes>> read_or_nothing(ByteSource& source, std::uint64_t start,
                                           std::uint64_t end_inclusive) {
    // The || operator waits for the first branch that succeeds, so a read that threw would leave
    // the race waiting for its timer.
    try {
        co_return co_await source.read_range(start, end_inclusive);
    } catch (...) {
    }
    co_return std::nullopt;
}

}  // namespace

FileByteSource::FileByteSource(std::filesystem::path path, std::uint64_t size,
                               boost::asio::any_io_executor blocking)
    : path_(std::move(path)), size_(size), blocking_(std::move(blocking)) {}

Task<std::optional<Bytes>> FileByteSource::read_range(std::uint64_t start,
                                                      std::uint64_t end_inclusive) {
    // The difference is one less than the length, so lengths up to kMaxRangeRead pass, and the + 1
    // further down cannot wrap to 0.
    if (end_inclusive < start || end_inclusive - start >= kMaxRangeRead)
        co_return std::nullopt;
    if (start >= size_)
        co_return Bytes{};
    if (!blocking_)
        co_return std::nullopt;
    // With size_ 100, a read of 90 to 199 gives min(110, 10), so 10 bytes.
    const std::uint64_t len = std::min(end_inclusive - start + 1, size_ - start);
    co_return co_await read_on(blocking_, path_, start, static_cast<std::size_t>(len));
}

namespace {

Task<std::optional<Bytes>> race_read(ByteSource& source, std::uint64_t start,
                                     std::uint64_t end_inclusive, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (read_or_nothing(source, start, end_inclusive) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 is the read and 1 the timer; a timeout and a failed read look the same to the
    // caller.
    if (outcome.index() != 0)
        co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace

Task<std::optional<Bytes>> read_range_within(ByteSource& source, std::uint64_t start,
                                             std::uint64_t end_inclusive,
                                             std::chrono::milliseconds limit) {
    co_return co_await on_strand(race_read(source, start, end_inclusive, limit));
}

}  // namespace platform_media
