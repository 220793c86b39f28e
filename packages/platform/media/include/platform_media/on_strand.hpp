// Runs a task on a strand of the awaiting coroutine's executor. For tasks
// that race operations with the awaitable operators (`a || b`): the loser is
// cancelled through a cancellation slot, and slots are not thread-safe, so on
// an executor run by several threads both branches must share a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace platform_media {

template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> task) {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task),
                                             boost::asio::use_awaitable);
}

}  // namespace platform_media
