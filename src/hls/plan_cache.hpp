// Segment plans by file key, kept for a short while so that the playlist,
// the session start and a HEAD request share one plan; and which files are
// being indexed in the background.
#pragma once

#include <platform_media/segment_plan.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace velta::hls {

inline constexpr std::chrono::seconds kPlanLifetime{30};
inline constexpr std::size_t kMaxCachedPlans = 256;

class PlanCache {
  public:
    using Clock = std::chrono::steady_clock;

    // A plan younger than kPlanLifetime; an older one is forgotten.
    platform_media::SharedPlan get(const std::string& key, Clock::time_point now = Clock::now());
    // Keeps an indexed plan rather than replacing it with one that is not.
    void insert(const std::string& key, platform_media::SharedPlan plan, bool indexed,
                Clock::time_point now = Clock::now());
    bool has_indexed(const std::string& key, Clock::time_point now = Clock::now());

    // Marks `key` as being indexed while it lives; empty when it already is.
    class IndexingGuard {
      public:
        IndexingGuard() = default;
        IndexingGuard(IndexingGuard&& other) noexcept;
        IndexingGuard& operator=(IndexingGuard&&) = delete;
        ~IndexingGuard();
        explicit operator bool() const { return cache_ != nullptr; }

      private:
        friend class PlanCache;
        IndexingGuard(PlanCache* cache, std::string key) : cache_(cache), key_(std::move(key)) {}
        PlanCache* cache_ = nullptr;
        std::string key_;
    };
    IndexingGuard start_indexing(const std::string& key);

  private:
    struct Cached {
        platform_media::SharedPlan plan;
        Clock::time_point at;
        bool indexed = false;
    };
    void drop_expired(Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Cached> plans_;
    std::set<std::string> indexing_;
};

}  // namespace velta::hls
