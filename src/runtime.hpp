// The asynchronous runtime: one io_context per I/O thread, each run by that
// thread alone, and a separate pool for blocking work (SQLite, directory
// walks, file metadata) that the contexts share and that ends before they do.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "task.hpp"

namespace velta {

// Threads of each pool, sized from the usable cores.
struct RuntimeSizes {
    unsigned io_threads = 1;
    unsigned blocking_threads = 4;
    // Threads of the server's WorkPool (CPU-bound chunks).
    unsigned work_threads = 1;
    static RuntimeSizes for_this_process();
};

// The blocking pool of one execution context. A context gets one the first
// time a task on it runs blocking work (or from Runtime, with its size); when
// the context shuts down, the pool finishes its jobs and joins its threads
// before anything the jobs resume is destroyed.
class BlockingPool final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& owner);
    BlockingPool(asio::execution_context& owner, unsigned threads);
    // Hands the jobs of `owner` to `shared`, which its own context joins (and
    // which must outlive `owner`'s tasks); joining this one does nothing.
    BlockingPool(asio::execution_context& owner, BlockingPool& shared);
    ~BlockingPool() override;

    asio::thread_pool::executor_type executor() { return pool_->get_executor(); }
    // Runs the queued jobs to their end and joins the threads. Idempotent.
    void join();

  private:
    void shutdown() override;

    std::unique_ptr<asio::thread_pool> own_;
    asio::thread_pool* pool_;
    std::once_flag joined_;
};

// The I/O contexts of one runtime, each run by one thread alone, listed as a
// service of the first. The HTTP front spreads its connections over them, so
// that a connection's reads, handlers and writes stay on one thread.
class IoContexts final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit IoContexts(asio::execution_context& owner) : IoContexts(owner, {}) {}
    IoContexts(asio::execution_context& owner, std::vector<asio::io_context*> contexts);
    // The owner first.
    const std::vector<asio::io_context*>& all() const { return contexts_; }

  private:
    void shutdown() override {}

    std::vector<asio::io_context*> contexts_;
};

// One server's runtime: one I/O context per I/O thread and the blocking pool
// they share. The first context, io(), holds the services and the server's own
// tasks; every context carries connections. Destroying the runtime joins the
// blocking pool first, then ends every context's pending tasks, and only then
// do the contexts go, so a task ending on one may still touch another's objects.
class Runtime {
  public:
    explicit Runtime(RuntimeSizes sizes = RuntimeSizes::for_this_process());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io();
    const RuntimeSizes& sizes() const { return sizes_; }
    // Runs the first context on the calling thread and each other one on a
    // thread of its own. The first one's end (stop(), or no work left) ends
    // the others; returns when every thread has left.
    void run();
    // Stops every context; callable from any thread.
    void stop();

  private:
    class Context;

    RuntimeSizes sizes_;
    std::vector<std::unique_ptr<Context>> contexts_;
    BlockingPool* blocking_ = nullptr;
};

namespace detail {
template <class T>
struct BlockingOutcome {
    std::exception_ptr error;
    std::optional<T> value;
};
struct Unit {};

// The blocking pool of the context that `ex` belongs to.
template <class Executor>
BlockingPool& blocking_pool_of(const Executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    return asio::use_service<BlockingPool>(ctx);
}
}  // namespace detail

// Runs `f()` on the blocking pool of the awaiting coroutine's context and
// resumes the coroutine on its own executor with the value, or rethrows what
// `f` threw.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using V = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
    using Outcome = detail::BlockingOutcome<V>;
    Outcome out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [](auto handler, F fn) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(detail::blocking_pool_of(ex).executor(), [handler = std::move(handler),
                                                                 fn = std::move(fn), ex]() mutable {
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
