// The home HLS manager: the plan cache, the live remux sessions of every
// player, the caps on them (per file, in all, per client) and the loop that
// ends idle ones. One per server; it knows files only as MediaFile and probe.
#pragma once

#include "hls/plan_cache.hpp"
#include "hls/request.hpp"
#include "task.hpp"

#include <platform_media/artifact_wait.hpp>
#include <platform_media/remux_reaper.hpp>
#include <platform_media/remux_session.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velta::hls {

using platform_media::HlsError;
using SessionPtr = std::shared_ptr<platform_media::RemuxSession>;
template <class T>
using HlsResult = boost::system::result<T, HlsError>;

struct HlsLimits {
    std::size_t max_sessions = 8;
    // Other sessions of one file that may stay when another starts.
    std::size_t other_sessions_per_file = 3;
    std::uint64_t keep_behind = 8;
    std::chrono::milliseconds idle_limit{600'000};
    std::chrono::milliseconds reaper_interval{15'000};
    std::chrono::milliseconds init_wait{15'000};
    std::chrono::milliseconds segment_wait{25'000};
    // A client's other sessions idle this long are handed back when it starts one.
    std::chrono::milliseconds hand_back_idle{29'000};
    std::chrono::milliseconds inspection_limit{4'000};
    std::chrono::milliseconds index_delay{8'000};
    // The background index may take longer than a playlist request can wait.
    std::chrono::milliseconds background_inspection_limit{15'000};
    // A running worker this close behind a requested segment is waited for.
    std::uint64_t restart_distance = 6;
};

// One file as a session is made from it.
struct HlsSource {
    MediaFile file;
    ProbeInfo probe;
    std::filesystem::path path;
    AudioPick audio;
    std::optional<std::string> sid;

    std::string key() const { return session_key(file, audio, sid); }
};

// Its coroutines take sources by value: a caller may pass a temporary.
class HomeHlsManager : public std::enable_shared_from_this<HomeHlsManager> {
  public:
    // Gives what a session holds while it lives: an open stream to the
    // subtitle extraction queue, which pauses while any is open.
    using StreamGuard = std::function<std::shared_ptr<void>()>;

    // Starts the reaper. Sessions and their workers run on `io`; file reads
    // and session stops on `blocking`.
    static std::shared_ptr<HomeHlsManager> start(boost::asio::any_io_executor io,
                                                 boost::asio::any_io_executor blocking,
                                                 std::filesystem::path ffmpeg,
                                                 StreamGuard stream_guard, HlsLimits limits = {});
    HomeHlsManager(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                   std::filesystem::path ffmpeg, StreamGuard stream_guard, HlsLimits limits);
    HomeHlsManager(const HomeHlsManager&) = delete;
    HomeHlsManager& operator=(const HomeHlsManager&) = delete;

    // Ends every session and waits (at most 10 s) for the reaper to finish.
    Task<void> shutdown();

    // The cached plan of the file, else one built now (and cached); 422 with
    // the reason when the file cannot have one.
    Task<HlsResult<platform_media::SharedPlan>> plan_of(HlsSource source);
    // The plan of the live session for the key, else plan_of.
    Task<HlsResult<platform_media::SharedPlan>> plan_for_head(HlsSource source);

    // The live session for the source's key, or a new one whose first worker
    // starts at `first_index`. Concurrent starts of one key share one start.
    Task<HlsResult<SessionPtr>> session_for(HlsSource source, std::uint64_t first_index);
    // session_for in the background (the master playlist's head start).
    void warm_up(HlsSource source);

    Task<platform_media::ArtifactResult> init_segment(SessionPtr session);
    // Segment n: stored, or from the running worker when it is close behind,
    // else from a worker restarted at n. The store is pruned around n after.
    Task<platform_media::ArtifactResult> media_segment(SessionPtr session, std::uint64_t n);

    // Indexes a headered file's keyframes after a delay, unless its plan is
    // indexed already; a later plan lookup gets the indexed plan.
    void schedule_background_index(const HlsSource& source);

    // For tests and diagnostics.
    Task<std::vector<std::string>> session_keys();
    const HlsLimits& limits() const { return limits_; }
    PlanCache& plans() { return plans_; }

  private:
    struct Starting;

    Task<HlsResult<SessionPtr>> start_session(HlsSource source, std::uint64_t first_index);
    // Builds the plan within `limit` and caches it, as the file's indexed
    // plan when it is cut at keyframes.
    Task<HlsResult<platform_media::SharedPlan>> build_plan(HlsSource source,
                                                           std::chrono::milliseconds limit);
    static Task<void> warm(std::shared_ptr<HomeHlsManager> self, HlsSource source);
    static Task<void> index_later(std::shared_ptr<HomeHlsManager> self, HlsSource source);
    // A session found in the map, or nothing (a stopped or failed one is
    // removed and ended). Under the map's lock.
    SessionPtr live_locked(const std::string& key, std::vector<SessionPtr>& ended);
    // Ends sessions already removed from the map, off the caller's thread.
    void end_sessions(std::vector<SessionPtr> sessions);

    const boost::asio::any_io_executor io_;
    const boost::asio::any_io_executor blocking_;
    const std::filesystem::path ffmpeg_;
    const StreamGuard stream_guard_;
    const HlsLimits limits_;

    PlanCache plans_;
    std::shared_ptr<platform_media::SessionMap> sessions_;
    std::map<std::string, std::shared_ptr<Starting>> starting_;  // under sessions_->mutex
    std::shared_ptr<platform_media::Latch> shutdown_;
    std::shared_ptr<platform_media::Latch> reaper_done_;
};

}  // namespace velta::hls
