#include "runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

TEST(RuntimeSizes, FollowTheUsableCores) {
    auto sizes = test_cpu::on_one_cpu([] { return RuntimeSizes::for_this_process(); });
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->io_threads, 1u);
    EXPECT_EQ(sizes->blocking_threads, 4u);
    auto here = RuntimeSizes::for_this_process();
    EXPECT_GE(here.io_threads, 1u);
    EXPECT_LE(here.io_threads, 8u);
}

}  // namespace
}  // namespace velta::runtime_test
