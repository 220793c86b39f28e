// The asynchronous runtime: one io_context driven by a pool of threads, and a
// separate pool for blocking work (SQLite, directory walks, file metadata).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velta {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// The process-wide pool for blocking work. Created on first use.
asio::thread_pool& blocking_pool();

namespace detail {
template <class T>
struct BlockingOutcome {
    std::exception_ptr error;
    std::optional<T> value;
};
struct Unit {};
}  // namespace detail

// Runs `f()` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the value, or rethrows what `f` threw.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using V = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
    using Outcome = detail::BlockingOutcome<V>;
    Outcome out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [](auto handler, F fn) {
            asio::post(
                blocking_pool(), [handler = std::move(handler), fn = std::move(fn)]() mutable {
                    Outcome o;
                    try {
                        if constexpr (std::is_void_v<R>) {
                            fn();
                            o.value.emplace();
                        } else {
                            o.value.emplace(fn());
                        }
                    } catch (...) {
                        o.error = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::dispatch(ex, [handler = std::move(handler), o = std::move(o)]() mutable {
                        std::move(handler)(std::move(o));
                    });
                });
        },
        asio::use_awaitable, std::move(f));
    if (out.error)
        std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*out.value);
}

}  // namespace velta
