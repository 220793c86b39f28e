// The live remux sessions by key, and the loop that ends those nobody has
// used for a while and, at shutdown, all of them.
#pragma once

#include "platform_media/async_mutex.hpp"
#include "platform_media/remux_session.hpp"
#include "platform_media/watch.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace platform_media {

inline constexpr std::chrono::seconds kSessionIdleLimit{600};
inline constexpr std::chrono::seconds kReaperInterval{15};

struct SessionMap {
    AsyncMutex mutex;
    std::map<std::string, std::shared_ptr<RemuxSession>> sessions;  // under `mutex`
};

// Every `interval` (the first sweep at once) removes from `sessions` each
// session idle for `idle_limit` or longer and stops the removed ones on
// `blocking`. Once `shutdown` is set it removes and stops all and ends. The
// loop runs on `executor`; the latch returned is set when it has ended.
std::shared_ptr<Latch> spawn_reaper_loop(boost::asio::any_io_executor executor,
                                         std::shared_ptr<SessionMap> sessions,
                                         std::chrono::steady_clock::duration idle_limit,
                                         std::chrono::steady_clock::duration interval,
                                         std::shared_ptr<Latch> shutdown,
                                         boost::asio::any_io_executor blocking);

}  // namespace platform_media
