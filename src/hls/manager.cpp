/*
 * Turns a source into a live remux session and serves its init and media segments. session_for
 * looks in the session map first; on a miss start_session gets a plan, builds the session, makes
 * room in the map and starts the worker. media_segment then reads the session's store, waits for
 * its worker or replaces it. The map and starting_ are used under sessions_->mutex, and sessions
 * taken out there are stopped only once the lock is released. shutdown_ is set before the map is
 * emptied, and a start checks it again under the lock before it adds a session.
 */
#include "hls/manager.hpp"

#include <platform_media/codecs.hpp>
#include <platform_media/keyframes.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace velta::hls {

namespace asio = boost::asio;
namespace pm = platform_media;
using Clock = std::chrono::steady_clock;

// One start in progress, shared by the callers that ask for the same key meanwhile. The caller
// that created it writes outcome before it sets done, so a waiter that wakes reads a finished
// value. Waiters hold their own pointer, so the entry may leave starting_ before they wake.
struct HomeHlsManager::Starting {
    pm::Latch done;
    std::optional<HlsResult<SessionPtr>> outcome;
};

namespace {

// A session and what it holds while it lives: handed out by an aliasing
// pointer, so the hold ends when the last user of the session lets go.
struct HeldSession {
    // session is built before hold takes over the pointer; if its constructor throws, the
    // parameter still lets go of what was held.
    template <class... Args>
    explicit HeldSession(std::shared_ptr<void> held, Args&&... args)
        : session(std::forward<Args>(args)...), hold(std::move(held)) {}
    pm::RemuxSession session;
    std::shared_ptr<void> hold;
};

// About 48 seconds of media ahead of the player, 6 to 16 segments.
std::uint64_t segments_ahead(const pm::SegmentPlan& plan) {
    // A plan without spans counts as one, which avoids a division by zero. With 600 s in 100 spans
    // the mean is 6 s and 48 / 6 gives 8 segments; 2 s spans give 24, cut to 16, and 12 s spans
    // give 4, raised to 6.
    const double count = static_cast<double>(std::max<std::size_t>(plan.spans.size(), 1));
    const double mean = std::max(plan.duration / count, 1.0);
    return static_cast<std::uint64_t>(std::clamp(std::round(48.0 / mean), 6.0, 16.0));
}

// Stands in for the result when start_session threw and so left no outcome.
const HlsError kStartFailed{502, "HLS session startup failed"};

}  // namespace

std::shared_ptr<HomeHlsManager> HomeHlsManager::start(asio::any_io_executor io,
                                                      asio::any_io_executor blocking,
                                                      std::filesystem::path ffmpeg,
                                                      StreamGuard stream_guard, HlsLimits limits) {
    auto m = std::make_shared<HomeHlsManager>(io, blocking, std::move(ffmpeg),
                                              std::move(stream_guard), limits);
    // The loop is handed the map and the latch, both shared, and not the manager itself. It works
    // on the same map as the methods here, and setting the latch in shutdown is what tells it to
    // end.
    m->reaper_done_ = pm::spawn_reaper_loop(io, m->sessions_, limits.idle_limit,
                                            limits.reaper_interval, m->shutdown_, blocking);
    return m;
}

// Leaves reaper_done_ null, which shutdown allows for. The object must be owned by a shared_ptr,
// since warm_up and schedule_background_index call shared_from_this.
HomeHlsManager::HomeHlsManager(asio::any_io_executor io, asio::any_io_executor blocking,
                               std::filesystem::path ffmpeg, StreamGuard stream_guard,
                               HlsLimits limits)
    : io_(std::move(io)),
      blocking_(std::move(blocking)),
      ffmpeg_(std::move(ffmpeg)),
      stream_guard_(std::move(stream_guard)),
      limits_(limits),
      sessions_(std::make_shared<pm::SessionMap>()),
      shutdown_(std::make_shared<pm::Latch>()) {}

Task<void> HomeHlsManager::shutdown() {
    // Must come before the map is emptied. A start that takes the lock before the sweep below has
    // its session swept; one that takes it later sees the latch and adds nothing.
    shutdown_->set();
    if (reaper_done_)
        co_await reaper_done_->wait(Clock::now() + std::chrono::seconds(10));
    // A start that finished after the reaper's last sweep.
    std::vector<SessionPtr> left;
    {
        auto lock = co_await sessions_->mutex.lock();
        for (auto& [key, session] : sessions_->sessions)
            left.push_back(std::move(session));
        sessions_->sessions.clear();
    }
    // Stopped here and not posted to blocking_, so every stop call has returned when shutdown
    // completes.
    for (const auto& s : left)
        s->stop();
}

Task<HlsResult<pm::SharedPlan>> HomeHlsManager::build_plan(HlsSource source,
                                                           std::chrono::milliseconds limit) {
    pm::FileByteSource bytes(source.path, source.file.size, blocking_);
    auto built = co_await pm::plan_for_file(source.probe.duration_sec, bytes, limit);
    // A failure is not cached, so the next request tries again.
    if (!built)
        co_return HlsError{422, built.error().message()};
    auto plan = std::make_shared<const pm::SegmentPlan>(std::move(*built));
    // The cache may refuse this plan in favour of an indexed one it already has; the caller still
    // gets the plan built here.
    plans_.insert(file_key(source.file), plan, plan->keyframe_aligned);
    co_return plan;
}

Task<HlsResult<pm::SharedPlan>> HomeHlsManager::plan_of(HlsSource source) {
    // Concurrent misses are not joined: two callers may each build a plan for the same file.
    if (auto cached = plans_.get(file_key(source.file)))
        co_return cached;
    co_return co_await build_plan(source, limits_.inspection_limit);
}

Task<HlsResult<pm::SharedPlan>> HomeHlsManager::plan_for_head(HlsSource source) {
    SessionPtr live;
    std::vector<SessionPtr> ended;
    {
        auto lock = co_await sessions_->mutex.lock();
        live = live_locked(source.key(), ended);
    }
    end_sessions(std::move(ended));
    // The cache may by now hold a newer plan with other cuts, while the live session keeps the one
    // it was made with, so that one is the answer.
    if (live)
        co_return live->plan();
    co_return co_await plan_of(source);
}

SessionPtr HomeHlsManager::live_locked(const std::string& key, std::vector<SessionPtr>& ended) {
    auto& map = sessions_->sessions;
    auto it = map.find(key);
    if (it == map.end())
        return nullptr;
    // A copy, because erasing the entry below destroys the map's own pointer. The caller passes
    // ended to end_sessions after it has released the lock.
    SessionPtr s = it->second;
    if (s->stopped() || s->failed_before_init()) {
        map.erase(it);
        ended.push_back(std::move(s));
        return nullptr;
    }
    s->touch();
    return s;
}

void HomeHlsManager::end_sessions(std::vector<SessionPtr> sessions) {
    for (auto& s : sessions) {
        // The handler owns the pointer, so the session exists at least until its stop has run,
        // even if nobody else uses it any more.
        auto stop = [s = std::move(s)] { s->stop(); };
        asio::post(blocking_, std::move(stop));
    }
}

Task<HlsResult<SessionPtr>> HomeHlsManager::session_for(HlsSource source,
                                                        std::uint64_t first_index) {
    // Only spares the work: shutdown may still begin after this, so start_session checks again
    // under the lock.
    if (shutdown_->is_set())
        co_return HlsError{503, "HLS session stopped"};
    const std::string key = source.key();
    std::shared_ptr<Starting> starting;
    bool mine = false;
    SessionPtr live;
    std::vector<SessionPtr> ended;
    {
        // The lookup and the claim in starting_ share one lock; with two, a pair of callers could
        // both miss and both start the key.
        auto lock = co_await sessions_->mutex.lock();
        live = live_locked(key, ended);
        if (!live) {
            auto [it, inserted] = starting_.try_emplace(key);
            if (inserted)
                it->second = std::make_shared<Starting>();
            starting = it->second;
            mine = inserted;
        }
    }
    end_sessions(std::move(ended));
    if (live)
        co_return live;
    if (!mine) {
        // A waiter's own first_index is not used: the session starts where the first caller asked,
        // and media_segment moves the worker if need be.
        co_await starting->done.wait(Clock::now() + std::chrono::hours(24));
        co_return starting->outcome.value_or(kStartFailed);
    }

    std::optional<HlsResult<SessionPtr>> outcome;
    // An exception must not skip the steps below, or the key would stay in starting_ and its
    // waiters would hang. The lock cannot be awaited inside a catch handler, so the failure is
    // carried out as an empty outcome.
    try {
        outcome = co_await start_session(source, first_index);
    } catch (const std::exception&) {
        outcome.reset();
    }
    {
        // On success the session is already in the map, so a caller arriving after the erase finds
        // it there. After a failure such a caller makes a fresh attempt.
        auto lock = co_await sessions_->mutex.lock();
        starting_.erase(key);
    }
    starting->outcome = outcome.value_or(kStartFailed);
    starting->done.set();
    co_return *starting->outcome;
}

Task<HlsResult<SessionPtr>> HomeHlsManager::start_session(HlsSource source,
                                                          std::uint64_t first_index) {
    auto plan = co_await plan_of(source);
    if (!plan)
        co_return plan.error();

    pm::WorkerRequest request;
    request.input_path = source.path.string();
    // The ordinal is 0 both for the first track and for no audio at all; has_audio tells them
    // apart.
    request.audio_ordinal = static_cast<std::int32_t>(source.audio.index.value_or(0));
    request.has_audio = source.audio.index.has_value();
    request.audio_copy = source.audio.copy;
    request.hevc_tag = source.probe.video && pm::is_hevc_video_codec(source.probe.video->codec);
    request.headered = pm::is_headered_container(request.input_path);
    request.fast_probe = true;
    const pm::SessionLimits session_limits{segments_ahead(**plan), limits_.keep_behind};
    const std::string key = source.key();
    // An empty stream_guard_ gives a null hold. The hold is taken before the session has its place
    // in the map, and is let go again if the start is refused below.
    auto held = std::make_shared<HeldSession>(stream_guard_ ? stream_guard_() : nullptr, key,
                                              ffmpeg_.string(), std::move(request), *plan,
                                              session_limits, io_);
    SessionPtr session(held, &held->session);
    schedule_background_index(source);

    SessionPtr chosen;
    std::vector<SessionPtr> ended;
    {
        auto lock = co_await sessions_->mutex.lock();
        auto& map = sessions_->sessions;
        // Checked under the lock that shutdown empties the map under, so no session can slip in
        // after that sweep.
        if (shutdown_->is_set())
            co_return HlsError{503, "HLS session stopped"};
        // The file's other sessions, least idle first: the first few stay.
        const std::string prefix = session_key_prefix(source.file);
        // Holds copies of the keys, as entries are erased while the list is walked. The prefix has
        // only the file's id, so sessions made from an earlier size or mtime count too. With a
        // limit of 3 and others idle for 1, 4, 9, 20 and 60 s, the last two are ended.
        std::vector<std::pair<Clock::duration, std::string>> others;
        for (const auto& [k, s] : map) {
            if (k != key && k.starts_with(prefix))
                others.emplace_back(s->idle_elapsed(), k);
        }
        std::sort(others.begin(), others.end());
        for (std::size_t i = limits_.other_sessions_per_file; i < others.size(); ++i) {
            auto it = map.find(others[i].second);
            ended.push_back(std::move(it->second));
            map.erase(it);
        }

        // A live session already under the key wins, and the one built here is dropped without a
        // worker. A dead one is erased by this call; otherwise emplace would leave it in place and
        // not store the new session.
        chosen = live_locked(key, ended);
        if (!chosen) {
            // Leaves one place free: with a limit of 8 and 8 sessions, one goes and the new one
            // makes 8 again. The empty check matters for a limit of 0, where max_element would
            // return end().
            while (map.size() >= limits_.max_sessions && !map.empty()) {
                auto most_idle = std::max_element(map.begin(), map.end(), [](auto& a, auto& b) {
                    return a.second->idle_elapsed() < b.second->idle_elapsed();
                });
                ended.push_back(std::move(most_idle->second));
                map.erase(most_idle);
            }
            map.emplace(key, session);
            chosen = session;
        }

        // The client moved on: its other sessions idle for a while are handed back.
        if (source.sid) {
            for (auto it = map.begin(); it != map.end();) {
                // A key without a sid yields nothing and so never equals the client's sid. The
                // comparison is strict: at the default, a session idle for exactly 29 s stays.
                const bool handed_back = it->first != key &&
                                         sid_of_session_key(it->first) == *source.sid &&
                                         it->second->idle_elapsed() > limits_.hand_back_idle;
                if (handed_back) {
                    ended.push_back(std::move(it->second));
                    it = map.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    end_sessions(std::move(ended));
    // Only a session added by this call gets a worker here. The index is held to the last span:
    // 500 asked of 120 spans starts at 119, and an empty plan starts at 0.
    if (chosen == session) {
        const std::uint64_t last =
            session->plan()->spans.empty() ? 0 : session->plan()->spans.size() - 1;
        pm::start_remux_worker(session, std::min(first_index, last));
    }
    co_return chosen;
}

// self is a by-value parameter, so the coroutine keeps the manager alive. The result is dropped; a
// later request finds the session or tries again itself.
Task<void> HomeHlsManager::warm(std::shared_ptr<HomeHlsManager> self, HlsSource source) {
    co_await self->session_for(source, 0);
}

void HomeHlsManager::warm_up(HlsSource source) {
    asio::co_spawn(io_, warm(shared_from_this(), std::move(source)), asio::detached);
}

Task<pm::ArtifactResult> HomeHlsManager::init_segment(SessionPtr session) {
    if (auto init = session->store().get_init())
        co_return init;
    // No generation is given for the wait, unlike for a media segment, which is tied to the worker
    // run chosen for it.
    const pm::Artifact init = pm::Artifact::init();
    co_return co_await pm::wait_for_artifact(
        session, init, std::nullopt, Clock::now() + limits_.init_wait, pm::artifact_label(init));
}

Task<pm::ArtifactResult> HomeHlsManager::media_segment(SessionPtr session, std::uint64_t n) {
    if (n >= session->plan()->spans.size())
        co_return HlsError{404, "Segment out of range"};
    session->set_requested_index(static_cast<std::int64_t>(n));
    pm::SegmentBytes bytes = session->store().get_segment(n);
    if (!bytes) {
        std::optional<std::uint64_t> generation;
        session->with_worker_slot([&](std::shared_ptr<pm::Fmp4Worker>& slot) {
            // Looked up again inside the slot: the segment may have been stored since the first
            // look, and a worker should not be replaced for a segment that is already there.
            bytes = session->store().get_segment(n);
            if (bytes)
                return;
            const auto wanted = static_cast<std::int64_t>(n);
            // Worth waiting for only if the worker is of the current generation, still running and
            // a little behind. With position 10 and a distance of 6, segments 11 to 16 are waited
            // for; 10 or lower, or 17 and up, restart the worker.
            const bool near =
                slot && slot->generation() == session->generation() && !slot->snapshot().exited &&
                slot->position() < wanted &&
                wanted - slot->position() <= static_cast<std::int64_t>(limits_.restart_distance);
            if (!near) {
                // A seek: a new worker at n, under a new generation.
                session->bump_generation();
                if (slot)
                    slot->kill();
                slot = pm::launch_remux_worker(session, n);
            }
            // Read inside the slot, so the wait below is tied to the worker just judged or
            // launched and not to a later seek.
            generation = session->generation();
        });
        if (!bytes) {
            session->signal_progress();
            const pm::Artifact segment = pm::Artifact::segment(n);
            auto waited = co_await pm::wait_for_artifact(session, segment, generation,
                                                         Clock::now() + limits_.segment_wait,
                                                         pm::artifact_label(segment));
            if (!waited)
                co_return waited.error();
            bytes = std::move(*waited);
        }
    }
    session->touch();
    // Reached only with the segment in hand: a failed wait has returned above and prunes nothing.
    session->store().prune_window(static_cast<std::int64_t>(n), limits_.keep_behind,
                                  pm::kStoreWindowAhead);
    co_return bytes;
}

void HomeHlsManager::schedule_background_index(const HlsSource& source) {
    if (!pm::is_headered_container(source.path.string()) ||
        plans_.has_indexed(file_key(source.file)))
        return;
    // The coroutine gets its own copy of the source, as the reference may be gone long before the
    // delay ends.
    asio::co_spawn(io_, index_later(shared_from_this(), source), asio::detached);
}

Task<void> HomeHlsManager::index_later(std::shared_ptr<HomeHlsManager> self, HlsSource source) {
    // Ends early when shutdown_ is set during the delay.
    if (co_await self->shutdown_->wait(Clock::now() + self->limits_.index_delay))
        co_return;
    const std::string key = file_key(source.file);
    // The guard lives until the coroutine ends, so it covers the whole build and a second task for
    // the file gives up. The cache is asked again after it is taken, because another task may have
    // finished during the delay.
    auto guard = self->plans_.start_indexing(key);
    if (!guard || self->plans_.has_indexed(key))
        co_return;
    // build_plan and not plan_of, which would just return the cached plan that is not indexed. The
    // result is ignored; what counts is the insert into the cache.
    co_await self->build_plan(source, self->limits_.background_inspection_limit);
}

Task<std::vector<std::string>> HomeHlsManager::session_keys() {
    std::vector<std::string> keys;
    auto lock = co_await sessions_->mutex.lock();
    for (const auto& [key, session] : sessions_->sessions)
        keys.push_back(key);
    co_return keys;
}

}  // namespace velta::hls
