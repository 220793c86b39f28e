#include "runtime.hpp"

#include "cores.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace velta {
namespace {

// I/O threads: one per core. Each runs a context of its own, so they share
// no scheduler; on one shared context, more than about 8 threads served fewer
// requests, not more.
constexpr unsigned kMaxIoThreads = 64;
// Blocking jobs mostly wait on the disk: a few more threads than cores.
constexpr unsigned kMinBlockingThreads = 4;
constexpr unsigned kMaxBlockingThreads = 32;
// Work-pool threads: one per core, at most 16. The scan's listing and reading
// wait on the file system part of the time, and on 15 cores a rescan was
// faster with 15 threads than with 8.
constexpr unsigned kMaxWorkThreads = 16;

}  // namespace

RuntimeSizes RuntimeSizes::for_this_process() {
    const unsigned cores = usable_cores();
    return {.io_threads = std::min(cores, kMaxIoThreads),
            .blocking_threads = std::clamp(cores, kMinBlockingThreads, kMaxBlockingThreads),
            .work_threads = std::clamp(cores, 1u, kMaxWorkThreads)};
}

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& owner)
    : BlockingPool(owner, RuntimeSizes::for_this_process().blocking_threads) {}

BlockingPool::BlockingPool(asio::execution_context& owner, unsigned threads)
    : asio::execution_context::service(owner),
      own_(std::make_unique<asio::thread_pool>(threads)),
      pool_(own_.get()) {}

BlockingPool::BlockingPool(asio::execution_context& owner, BlockingPool& shared)
    : asio::execution_context::service(owner), pool_(shared.pool_) {}

BlockingPool::~BlockingPool() {
    join();
}

void BlockingPool::join() {
    if (own_)
        std::call_once(joined_, [this] { own_->join(); });
}

void BlockingPool::shutdown() {
    join();
}

asio::execution_context::id IoContexts::id;

IoContexts::IoContexts(asio::execution_context& owner, std::vector<asio::io_context*> contexts)
    : asio::execution_context::service(owner), contexts_(std::move(contexts)) {}

// A context whose pending tasks can be ended before any context is destroyed.
class Runtime::Context : public asio::io_context {
  public:
    // One thread runs it: what that thread posts is queued for itself,
    // without waking another.
    Context() : asio::io_context(1) {}
    void end_tasks() { shutdown(); }
};

Runtime::Runtime(RuntimeSizes sizes) : sizes_(sizes) {
    const unsigned count = std::max(1u, sizes.io_threads);
    std::vector<asio::io_context*> all;
    for (unsigned i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<Context>());
        all.push_back(contexts_.back().get());
    }
    blocking_ = &asio::make_service<BlockingPool>(*contexts_.front(), sizes.blocking_threads);
    for (unsigned i = 1; i < count; ++i)
        asio::make_service<BlockingPool>(*contexts_[i], *blocking_);
    asio::make_service<IoContexts>(*contexts_.front(), std::move(all));
}

Runtime::~Runtime() {
    stop();
    // Jobs still running resume their coroutines by posting to the contexts,
    // which must still exist then.
    blocking_->join();
    // A task ended here may let go of sockets and timers of any context.
    for (auto& c : contexts_)
        c->end_tasks();
}

asio::io_context& Runtime::io() {
    return *contexts_.front();
}

void Runtime::stop() {
    for (auto& c : contexts_)
        c->stop();
}

void Runtime::run() {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::vector<std::thread> threads;
    for (size_t i = 1; i < contexts_.size(); ++i) {
        Context& c = *contexts_[i];
        keep.push_back(asio::make_work_guard(c));
        threads.emplace_back([&c] { c.run(); });
    }
    contexts_.front()->run();
    for (auto& k : keep)
        k.reset();
    for (size_t i = 1; i < contexts_.size(); ++i)
        contexts_[i]->stop();
    for (auto& t : threads)
        t.join();
}

}  // namespace velta
