// Shared by the remux tests: hand-built fragmented-MP4 boxes, a byte source
// fed piece by piece, and a runner that drives a test flow on a few threads
// until nothing of it (slicers, children) is left in flight.
#pragma once

#include "platform_media/fmp4_slicer.hpp"
#include "platform_media/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace remux_test {

inline std::string be16(std::uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
inline std::string be32(std::uint32_t v) {
    return be16(static_cast<std::uint16_t>(v >> 16)) + be16(static_cast<std::uint16_t>(v));
}
inline std::string be64(std::uint64_t v) {
    return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

inline std::string box(const std::string& type, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
inline std::string full_box(const std::string& type, std::uint8_t version, std::uint32_t flags,
                            const std::string& payload) {
    return box(type, std::string(1, static_cast<char>(version)) + be32(flags).substr(1) + payload);
}

inline std::string ftyp() {
    return box("ftyp", "isom" + be32(0x200) + "isomiso6mp41");
}

inline std::string trak(std::uint32_t track_id, std::uint32_t timescale,
                        const std::string& handler) {
    const std::string tkhd =
        full_box("tkhd", 0, 3,
                 be32(0) + be32(0) + be32(track_id) + be32(0) + be32(0) + std::string(52, '\0') +
                     be32(160u << 16) + be32(90u << 16));
    const std::string mdhd = full_box(
        "mdhd", 0, 0, be32(0) + be32(0) + be32(timescale) + be32(0) + be16(0x55C4) + be16(0));
    const std::string hdlr =
        full_box("hdlr", 0, 0, be32(0) + handler + std::string(12, '\0') + "handler" + '\0');
    return box("trak", tkhd + box("mdia", mdhd + hdlr));
}

// An audio track (id 2, 48 kHz) before the video track (id 1, 1 ms ticks).
inline std::string moov() {
    return box("moov", trak(2, 48000, "soun") + trak(1, 1000, "vide"));
}

inline std::string traf(std::uint32_t track_id, std::uint64_t base, std::uint32_t duration) {
    return box("traf", full_box("tfhd", 0, 0x020000, be32(track_id)) +
                           full_box("tfdt", 1, 0, be64(base)) +
                           full_box("trun", 0, 0x000100, be32(1) + be32(duration)));
}

// One fragment of video from `start_ms` lasting `duration_ms`, with an audio
// traf far off in time (only the video one may count) and `marker` as media.
inline std::string fragment(std::uint32_t start_ms, std::uint32_t duration_ms,
                            const std::string& marker) {
    const std::string moof =
        box("moof", full_box("mfhd", 0, 0, be32(999)) + traf(2, 4'800'000, 48'000) +
                        traf(1, start_ms, duration_ms));
    return moof + box("mdat", marker);
}

// The sequence numbers of the moof boxes laid end to end in `bytes` (each
// begins with its mfhd, as ours and ffmpeg's do).
inline std::vector<std::uint32_t> sequences(const std::string& bytes) {
    std::vector<std::uint32_t> out;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i)
            size =
                (size << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        if (size < 8)
            break;
        if (bytes.compare(at + 4, 4, "moof") == 0 && at + 24 <= bytes.size()) {
            std::uint32_t seq = 0;
            for (std::size_t i = 20; i < 24; ++i)
                seq = (seq << 8) | static_cast<unsigned char>(bytes[at + i]);
            out.push_back(seq);
        }
        at += size;
    }
    return out;
}

// The 32-byte empty fragment with sequence number `n`, written out by hand.
inline std::string empty_fragment(std::uint32_t n) {
    return std::string("\0\0\0\x18moof\0\0\0\x10mfhd\0\0\0\0", 20) + be32(n) +
           std::string("\0\0\0\x08mdat", 8);
}

// Bytes handed out as the test pushes them, `piece` bytes at most per read.
class FeedReader final : public platform_media::AsyncByteReader {
  public:
    explicit FeedReader(std::size_t piece = 1 << 20) : piece_(piece) {}

    void push(const std::string& bytes) {
        {
            const std::lock_guard lock(mutex_);
            pending_ += bytes;
        }
        changed_.bump();
    }
    void end() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.bump();
    }

    platform_media::Task<std::optional<std::string>> read_some(std::size_t max_bytes) override {
        for (;;) {
            const auto seen = changed_.value();
            {
                const std::lock_guard lock(mutex_);
                if (!pending_.empty()) {
                    const std::size_t n = std::min({max_bytes, piece_, pending_.size()});
                    std::string out = pending_.substr(0, n);
                    pending_.erase(0, n);
                    co_return out;
                }
                if (ended_)
                    co_return std::nullopt;
            }
            co_await changed_.wait_change(seen, platform_media::Watch::Clock::time_point::max());
        }
    }

  private:
    const std::size_t piece_;
    std::mutex mutex_;
    std::string pending_;
    bool ended_ = false;
    platform_media::Watch changed_;
};

// Runs `flow` on an io_context driven by `threads` threads until no work is
// left (so every task the flow started has ended), then rethrows what the
// flow threw.
template <class T>
T run_flow(platform_media::Task<T> flow, int threads = 2) {
    boost::asio::io_context ctx;
    auto result = boost::asio::co_spawn(ctx, std::move(flow), boost::asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] { ctx.run(); });
    for (auto& t : pool)
        t.join();
    return result.get();
}

inline bool process_gone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace remux_test
