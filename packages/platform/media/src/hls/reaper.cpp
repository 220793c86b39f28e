/*
 * Runs a background loop that takes idle remux sessions out of a shared map and stops them, then
 * empties the whole map once a shutdown latch is set. Each pass has two halves: sessions leave the
 * map under its mutex, and are stopped on a separate blocking executor after the mutex is
 * released. A caller sets the shutdown latch, then waits on the returned latch, which is set only
 * after the last batch has been handled.
 */
#include "platform_media/remux_reaper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

namespace platform_media {

namespace asio = boost::asio;

namespace {

using Sessions = std::vector<std::shared_ptr<RemuxSession>>;

// Takes out of the map the sessions idle for `idle_limit` or longer (all of
// them without a limit).
Task<Sessions> take_sessions(std::shared_ptr<SessionMap> map,
                             std::optional<std::chrono::steady_clock::duration> idle_limit) {
    Sessions taken;
    auto lock = co_await map->mutex.lock();
    for (auto it = map->sessions.begin(); it != map->sessions.end();) {
        // With a limit of 60 s, a session idle for exactly 60 s is taken and one idle for 59 s
        // stays.
        if (!idle_limit || it->second->idle_elapsed() >= *idle_limit) {
            taken.push_back(std::move(it->second));
            it = map->sessions.erase(it);
        } else {
            ++it;
        }
    }
    co_return taken;
}

Task<void> stop_all(Sessions sessions) {
    for (const auto& s : sessions)
        s->stop();
    sessions.clear();  // the last owners may reap their children: here, not on the caller
    co_return;
}

// Stops `sessions` on the blocking executor: a kill is quick, but letting go
// of a child reaps it.
Task<void> stop_on(asio::any_io_executor blocking, Sessions sessions) {
    if (sessions.empty())
        co_return;
    try {
        co_await asio::co_spawn(blocking, stop_all(std::move(sessions)), asio::use_awaitable);
    } catch (const std::exception& e) {
        // The exception ends here so that the loop lives on to its next pass and, at shutdown,
        // still reaches `ended->set()`.
        std::cerr << "HLS reaper: background task failed: " << e.what() << std::endl;
    }
}

Task<void> reaper_loop(std::shared_ptr<SessionMap> sessions,
                       std::chrono::steady_clock::duration idle_limit,
                       std::chrono::steady_clock::duration interval,
                       std::shared_ptr<Latch> shutdown, asio::any_io_executor blocking,
                       std::shared_ptr<Latch> ended) {
    while (!shutdown->is_set()) {
        auto idle = co_await take_sessions(sessions, idle_limit);
        co_await stop_on(blocking, std::move(idle));
        // The pause is a wait on the latch, so setting it cuts the interval short.
        co_await shutdown->wait(std::chrono::steady_clock::now() + interval);
    }
    // No limit here: sessions touched a moment ago go too.
    auto all = co_await take_sessions(sessions, std::nullopt);
    co_await stop_on(blocking, std::move(all));
    ended->set();
}

}  // namespace

std::shared_ptr<Latch> spawn_reaper_loop(asio::any_io_executor executor,
                                         std::shared_ptr<SessionMap> sessions,
                                         std::chrono::steady_clock::duration idle_limit,
                                         std::chrono::steady_clock::duration interval,
                                         std::shared_ptr<Latch> shutdown,
                                         asio::any_io_executor blocking) {
    auto ended = std::make_shared<Latch>();
    asio::co_spawn(executor,
                   reaper_loop(std::move(sessions), idle_limit, interval, std::move(shutdown),
                               std::move(blocking), ended),
                   asio::detached);
    return ended;
}

}  // namespace platform_media
