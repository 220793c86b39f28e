/*
 * Keeps a session's init part and its media segments in memory, bounded by a window of indexes
 * around the requested one and by a byte limit. Each insertion first replaces a segment of the
 * same index, then drops those outside the window, then evicts by size. One mutex guards the map,
 * the init part and the running byte total, which must change together.
 */
#include "platform_media/segment_store.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace platform_media {

namespace {

constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinSigned = std::numeric_limits<std::int64_t>::min();

// Clamps at the lowest value instead of wrapping, so a huge `b` means no lower bound. An ordinary
// result may be negative: 3 minus 10 gives -7.
std::int64_t saturating_sub(std::int64_t a, std::uint64_t b) {
    if (b > static_cast<std::uint64_t>(kMaxSigned) || a < kMinSigned + static_cast<std::int64_t>(b))
        return kMinSigned;
    return a - static_cast<std::int64_t>(b);
}

std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
    if (b > static_cast<std::uint64_t>(kMaxSigned) || a > kMaxSigned - static_cast<std::int64_t>(b))
        return kMaxSigned;
    return a + static_cast<std::int64_t>(b);
}

// index < bound, index > bound, compared as numbers.
bool below(std::uint64_t index, std::int64_t bound) {
    // Signed bounds meet unsigned indexes here: nothing is below -7, and a plain cast would turn
    // it into a huge number.
    return bound > 0 && index < static_cast<std::uint64_t>(bound);
}
bool above(std::uint64_t index, std::int64_t bound) {
    return bound < 0 || index > static_cast<std::uint64_t>(bound);
}

}  // namespace

SegmentStore::SegmentStore(std::uint64_t evict_above) : evict_above_(evict_above) {}

// The caller holds the mutex and must have stepped past `it` already. The total stops at zero,
// because a sum clamped in `put_segment` may be smaller than the sizes it stands for.
void SegmentStore::erase_locked(std::map<std::uint64_t, SegmentBytes>::iterator it) {
    total_ -= std::min<std::uint64_t>(total_, it->second->size());
    segments_.erase(it);
}

void SegmentStore::put_segment(std::uint64_t index, SegmentBytes data, std::int64_t requested,
                               std::uint64_t keep_behind) {
    if (!data || data->empty())
        return;
    const std::lock_guard lock(mutex_);
    if (auto old = segments_.find(index); old != segments_.end())
        erase_locked(old);
    const std::uint64_t size = data->size();
    segments_.emplace(index, std::move(data));
    total_ = total_ > std::numeric_limits<std::uint64_t>::max() - size
                 ? std::numeric_limits<std::uint64_t>::max()
                 : total_ + size;

    const std::int64_t low = saturating_sub(requested, keep_behind);
    const std::int64_t high = saturating_add(requested, kStoreWindowAhead);
    for (auto it = segments_.begin(); it != segments_.end();) {
        auto next = std::next(it);
        // With 20 requested and 5 kept behind, indexes under 15 go. The segment just added stays
        // even when it lies outside the window.
        if (it->first != index && (below(it->first, low) || above(it->first, high)))
            erase_locked(it);
        it = next;
    }

    // Segments behind the request go first, lowest index first, then those furthest ahead. With 18
    // to 22 stored, 20 requested and 22 just added, 18 and 19 may go; then 22 is the highest and
    // protected, so the loop stops, even if the total is still over the limit.
    while (segments_.size() > 2 && total_ > evict_above_) {
        auto lowest = segments_.begin();
        if (lowest->first != index && below(lowest->first, requested)) {
            erase_locked(lowest);
            continue;
        }
        auto highest = std::prev(segments_.end());
        if (highest->first != index && above(highest->first, requested)) {
            erase_locked(highest);
            continue;
        }
        break;
    }
}

SegmentBytes SegmentStore::get_segment(std::uint64_t index) const {
    const std::lock_guard lock(mutex_);
    auto it = segments_.find(index);
    // The caller shares ownership, so the bytes outlive an eviction that happens while they are
    // being sent.
    return it == segments_.end() ? nullptr : it->second;
}

bool SegmentStore::has_segment(std::uint64_t index) const {
    const std::lock_guard lock(mutex_);
    return segments_.contains(index);
}

SegmentBytes SegmentStore::get_init() const {
    const std::lock_guard lock(mutex_);
    return init_;
}

bool SegmentStore::has_init() const {
    const std::lock_guard lock(mutex_);
    return init_ != nullptr;
}

bool SegmentStore::set_init_if_empty(SegmentBytes init) {
    if (!init || init->empty())
        return false;
    const std::lock_guard lock(mutex_);
    if (init_)
        return false;
    init_ = std::move(init);
    return true;
}

SegmentBytes SegmentStore::get_artifact(const Artifact& artifact) const {
    return artifact.kind == Artifact::Kind::init ? get_init() : get_segment(artifact.index);
}

// Unlike `put_segment`, this spares no index and does not look at the byte limit.
void SegmentStore::prune_window(std::int64_t center, std::uint64_t behind, std::uint64_t ahead) {
    const std::int64_t low = saturating_sub(center, behind);
    const std::int64_t high = saturating_add(center, ahead);
    const std::lock_guard lock(mutex_);
    for (auto it = segments_.begin(); it != segments_.end();) {
        auto next = std::next(it);
        if (below(it->first, low) || above(it->first, high))
            erase_locked(it);
        it = next;
    }
}

std::uint64_t SegmentStore::segment_bytes() const {
    const std::lock_guard lock(mutex_);
    return total_;
}

std::vector<std::uint64_t> SegmentStore::segment_indexes() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    out.reserve(segments_.size());
    for (const auto& [index, bytes] : segments_)
        out.push_back(index);
    return out;
}

void SegmentStore::clear() {
    const std::lock_guard lock(mutex_);
    init_.reset();
    segments_.clear();
    total_ = 0;
}

}  // namespace platform_media
