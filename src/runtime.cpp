#include "runtime.hpp"

#include "cores.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace velta {
namespace {

// I/O threads: at most 8. More threads contend on the one scheduler and
// served fewer requests in our load tests, not more.
constexpr unsigned kMaxIoThreads = 8;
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
    : asio::execution_context::service(owner), pool_(threads) {}

BlockingPool::~BlockingPool() {
    join();
}

void BlockingPool::join() {
    std::call_once(joined_, [this] { pool_.join(); });
}

void BlockingPool::shutdown() {
    join();
}

Runtime::Runtime(RuntimeSizes sizes)
    : sizes_(sizes),
      io_(static_cast<int>(sizes.io_threads)),
      blocking_(asio::make_service<BlockingPool>(io_, sizes.blocking_threads)) {}

Runtime::~Runtime() {
    io_.stop();
    // Jobs still running resume their coroutines by posting to the context,
    // which must still exist then.
    blocking_.join();
}

void Runtime::run() {
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < sizes_.io_threads; ++i)
        threads.emplace_back([this] { io_.run(); });
    io_.run();
    for (auto& t : threads)
        t.join();
}

}  // namespace velta
