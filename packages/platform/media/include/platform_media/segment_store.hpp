// The produced media of one remux session, in memory: the init segment and a
// window of numbered segments around the one a player asked for last, with a
// byte ceiling above which far segments are evicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform_media {

// Stored bytes, shared read-only with the responses that send them.
using SegmentBytes = std::shared_ptr<const std::string>;

// Above this total, segments far from the requested one are evicted.
inline constexpr std::uint64_t kStoreEvictBytes = 96ull * 1024 * 1024;
// Segments kept ahead of the requested index by the prune in put_segment.
inline constexpr std::uint64_t kStoreWindowAhead = 20;

// What a player asks a session for: the init segment or media segment `index`.
struct Artifact {
    enum class Kind { init, segment };
    Kind kind = Kind::init;
    std::uint64_t index = 0;

    static Artifact init() { return {}; }
    static Artifact segment(std::uint64_t index) { return {Kind::segment, index}; }
};

// Thread-safe; the mutex is held only for map updates and pointer copies.
class SegmentStore {
  public:
    explicit SegmentStore(std::uint64_t evict_above = kStoreEvictBytes);
    SegmentStore(const SegmentStore&) = delete;
    SegmentStore& operator=(const SegmentStore&) = delete;

    // Stores (or replaces) segment `index`; empty data is ignored. Then drops
    // every segment outside requested - keep_behind ... requested + 20 and,
    // while more than 2 remain above the byte ceiling, the lowest one below
    // `requested`, else the highest one above it. The segment just stored is
    // never dropped.
    void put_segment(std::uint64_t index, SegmentBytes data, std::int64_t requested,
                     std::uint64_t keep_behind);
    // Null when absent.
    SegmentBytes get_segment(std::uint64_t index) const;
    bool has_segment(std::uint64_t index) const;

    SegmentBytes get_init() const;
    bool has_init() const;
    // Stores the init segment unless one is stored; true when this one was.
    bool set_init_if_empty(SegmentBytes init);

    SegmentBytes get_artifact(const Artifact& artifact) const;

    // Drops every segment outside center - behind ... center + ahead.
    void prune_window(std::int64_t center, std::uint64_t behind, std::uint64_t ahead);

    // Total bytes of the stored segments (saturating).
    std::uint64_t segment_bytes() const;
    // Indexes of the stored segments, ascending.
    std::vector<std::uint64_t> segment_indexes() const;
    void clear();

  private:
    void erase_locked(std::map<std::uint64_t, SegmentBytes>::iterator it);

    const std::uint64_t evict_above_;
    mutable std::mutex mutex_;
    SegmentBytes init_;
    std::map<std::uint64_t, SegmentBytes> segments_;
    std::uint64_t total_ = 0;
};

}  // namespace platform_media
