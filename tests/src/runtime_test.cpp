#include "runtime.hpp"

#include "cores.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "io_threads.hpp"
#include "one_cpu.hpp"

namespace velta::runtime_test {
namespace {

using namespace std::chrono_literals;

// A blocking job that ends after its context has stopped resumes a coroutine
// on a strand of that context: the context's end waits for the job, so the
// strand is still there when the job lets go of it.
TEST(BlockingPool, AContextEndsOnlyAfterItsBlockingJobs) {
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
        {
            asio::io_context io;
            auto job = [&] {
                started = true;
                while (!release)
                    std::this_thread::yield();
                std::this_thread::sleep_for(20ms);  // still running when the context goes
                finished = true;
            };
            auto task = [&job]() -> Task<void> { co_await run_blocking(job); };
            asio::co_spawn(asio::make_strand(io), task, asio::detached);
            std::thread runner([&io] { io.run(); });
            ASSERT_TRUE(test_io::spin_until([&] { return started.load(); }));
            io.stop();
            runner.join();
            release = true;
        }
        EXPECT_TRUE(finished);
    }
}

TEST(Runtime, RunsTasksOnItsThreadsAndBlockingWorkOnItsPool) {
    Runtime runtime({.io_threads = 3, .blocking_threads = 2});
    std::optional<std::thread::id> io_thread, blocking_thread;
    auto task = [&]() -> Task<void> {
        io_thread = std::this_thread::get_id();
        blocking_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
        runtime.stop();
    };
    asio::co_spawn(runtime.io(), task, asio::detached);
    runtime.run();
    ASSERT_TRUE(io_thread && blocking_thread);
    EXPECT_NE(*io_thread, *blocking_thread);
}

Task<void> wait_on_timer_of(asio::io_context& other, std::atomic<int>& waiting) {
    asio::steady_timer timer(other, std::chrono::hours(1));
    ++waiting;
    co_await timer.async_wait(asio::use_awaitable);
}

// Each I/O thread runs a context of its own; a task on one may wait on an
// object of another. Destroying the runtime ends every context's tasks before
// any context goes (ASan reports the fault otherwise).
TEST(Runtime, EndsEveryContextsTasksBeforeAnyContextGoes) {
    std::atomic<int> waiting{0};
    {
        Runtime runtime({.io_threads = 2, .blocking_threads = 1});
        const auto& contexts = asio::use_service<IoContexts>(runtime.io()).all();
        ASSERT_EQ(contexts.size(), 2u);
        EXPECT_EQ(contexts[0], &runtime.io());
        asio::co_spawn(*contexts[0], wait_on_timer_of(*contexts[1], waiting), asio::detached);
        asio::co_spawn(*contexts[1], wait_on_timer_of(*contexts[0], waiting), asio::detached);
        std::thread runner([&runtime] { runtime.run(); });
        EXPECT_TRUE(test_io::spin_until([&] { return waiting.load() == 2; }));
        runtime.stop();
        runner.join();
    }
    EXPECT_EQ(waiting.load(), 2);
}

TEST(RuntimeSizes, FollowTheUsableCores) {
    auto sizes = test_cpu::on_one_cpu([] { return RuntimeSizes::for_this_process(); });
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->io_threads, 1u);
    EXPECT_EQ(sizes->blocking_threads, 4u);
    // One I/O thread per core: each runs a context of its own.
    auto here = RuntimeSizes::for_this_process();
    EXPECT_GE(here.io_threads, 1u);
    EXPECT_LE(here.io_threads, usable_cores());
}

}  // namespace
}  // namespace velta::runtime_test
