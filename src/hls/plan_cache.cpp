/*
 * Keeps plans by key and a set of keys being indexed, both under one mutex. A plan's age runs from
 * its insert and reading does not renew it. Expired plans are dropped when they are looked up with
 * get or when another is inserted.
 */
#include "hls/plan_cache.hpp"

#include <utility>

namespace velta::hls {

platform_media::SharedPlan PlanCache::get(const std::string& key, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    auto it = plans_.find(key);
    if (it == plans_.end())
        return nullptr;
    if (now - it->second.at >= kPlanLifetime) {
        plans_.erase(it);
        return nullptr;
    }
    return it->second.plan;
}

void PlanCache::drop_expired(Clock::time_point now) {
    std::erase_if(plans_,
                  [&](const auto& entry) { return now - entry.second.at >= kPlanLifetime; });
}

void PlanCache::insert(const std::string& key, platform_media::SharedPlan plan, bool indexed,
                       Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    // A fresh indexed plan stays, with its old time, when one that is not indexed arrives. Once it
    // has expired, either kind replaces it.
    if (auto it = plans_.find(key);
        it != plans_.end() && it->second.indexed && !indexed && now - it->second.at < kPlanLifetime)
        return;
    drop_expired(now);
    platform_media::insert_bounded_plan(plans_, key, Cached{std::move(plan), now, indexed},
                                        kMaxCachedPlans);
}

bool PlanCache::has_indexed(const std::string& key, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    auto it = plans_.find(key);
    return it != plans_.end() && it->second.indexed && now - it->second.at < kPlanLifetime;
}

PlanCache::IndexingGuard PlanCache::start_indexing(const std::string& key) {
    const std::lock_guard lock(mutex_);
    // The key is already taken: an empty guard erases nothing, so the first holder's mark stays.
    if (!indexing_.insert(key).second)
        return {};
    return IndexingGuard(this, key);
}

// The source is left with a null cache_, so only the new guard erases the key.
PlanCache::IndexingGuard::IndexingGuard(IndexingGuard&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), key_(std::move(other.key_)) {}

PlanCache::IndexingGuard::~IndexingGuard() {
    if (!cache_)
        return;
    // The guard has a plain pointer, so the cache must outlive it; index_later holds the manager
    // for that.
    const std::lock_guard lock(cache_->mutex_);
    cache_->indexing_.erase(key_);
}

}  // namespace velta::hls
