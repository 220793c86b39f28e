#include "lib.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "background_process.hpp"
#include "http_client.hpp"
#include "one_cpu.hpp"

#include "temp_dir.hpp"
#include "test_config.hpp"

namespace velta::server_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(EmbeddedServer, AnswersHealthByteForByte) {
    test_fs::TempDir dir;
    auto config = test_server::test_config(dir.path());
    auto server = EmbeddedServer::start(config);
    ASSERT_TRUE(server) << server.error().message;
    auto reply = test_http::request((*server)->port(), "GET", "/api/v1/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(reply.body,
              R"({"service":"velta-home","version":"0.1.0","contract":"1.0.0","reach":"home",)"
              R"("sid":true,"kind":"library","library":true,"diagnostics":true})");
    EXPECT_EQ((*server)->stop(), 0);

    config.reach = Reach::public_;
    auto pub = EmbeddedServer::start(config);
    ASSERT_TRUE(pub);
    auto body = test_http::request((*pub)->port(), "GET", "/api/v1/health").body;
    EXPECT_NE(body.find(R"("reach":"public")"), std::string::npos);
    // The store was created in the data folder.
    EXPECT_TRUE(fs::exists(config.data_dir / "home.sqlite"));
}

// A stop asked for at once, before the server has begun to wait for one,
// still stops it.
TEST(EmbeddedServer, StopRightAfterStartEnds) {
    test_fs::TempDir dir;
    for (int round = 0; round < 10; ++round) {
        auto config = test_server::test_config(dir.path() / std::to_string(round));
        fs::create_directories(config.data_dir);
        auto server = EmbeddedServer::start(config);
        ASSERT_TRUE(server) << server.error().message;
        EXPECT_EQ((*server)->stop(), 0);
        EXPECT_EQ((*server)->stop(), 0);  // a second stop answers the same
    }
}

TEST(EmbeddedServer, StartFailsOnABadDataFolder) {
    test_fs::TempDir dir;
    auto config = test_server::test_config(dir.path());
    std::ofstream(config.data_dir / "home.sqlite") << std::string(4096, 'x');  // not a database
    auto server = EmbeddedServer::start(config);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message.rfind("journal_mode: ", 0), 0u) << server.error().message;
}

// The real binary, started on an ephemeral port.
struct RunningBinary {
    explicit RunningBinary(const fs::path& data, std::string port = "0")
        : process({VELTA_BINARY, "--headless", "--host", "127.0.0.1", "--port", port, "--data",
                   data.string()},
                  {"HOME=" + data.string(), "PATH=/usr/bin:/bin", "HOME_SERVER_RESCAN_MIN=0"}) {}

    // Port from the listening line, or 0 when it did not come.
    uint16_t wait_listening() {
        auto line = process.out_line(30s);
        if (!line)
            return 0;
        listening_line = *line;
        std::smatch m;
        static const std::regex re("^velta-home 0\\.1\\.0 listening on 127\\.0\\.0\\.1:([0-9]+)$");
        if (!std::regex_match(*line, m, re))
            return 0;
        return static_cast<uint16_t>(std::stoi(m[1]));
    }

    test_process::Background process;
    std::string listening_line;
};

TEST(ServerBinary, ListensServesAndStopsOnSigtermWithinTheDrainLimit) {
    test_fs::TempDir data;
    RunningBinary server(data.path());
    uint16_t port = server.wait_listening();
    ASSERT_NE(port, 0) << server.listening_line << server.process.all_err();
    EXPECT_EQ(server.process.out_line(), "scan (start): 0 files, 0 new, 0 gone");
    EXPECT_EQ(test_http::request(port, "GET", "/api/v1/health").status, 200);

    // An idle keep-alive connection and a half-sent request stay open.
    test_http::Connection idle(port);
    idle.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.read_reply().status, 200);
    test_http::Connection half(port);
    half.send("GET /api/v1/health HTTP/1.1\r\n");

    auto asked = std::chrono::steady_clock::now();
    server.process.signal(SIGTERM);
    auto status = server.process.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4500ms);
    EXPECT_TRUE(idle.wait_closed(1s));
    EXPECT_EQ(server.process.all_err(), "");
}

// Threads of a running process, from /proc.
int thread_count(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// Allowed on one CPU, as under taskset or a container's cpuset, the server
// runs one I/O thread and the smallest blocking pool (4), whatever the
// machine has.
TEST(ServerBinary, SizesItsThreadsFromTheCpusItMayUse) {
    test_fs::TempDir data;
    std::optional<RunningBinary> server;
    ASSERT_TRUE(test_cpu::on_one_cpu([&] { return server.emplace(data.path()).process.pid(); }));
    ASSERT_NE(server->wait_listening(), 0) << server->process.all_err();
    EXPECT_EQ(server->process.out_line(), "scan (start): 0 files, 0 new, 0 gone");
    const int threads = thread_count(server->process.pid());
    EXPECT_GE(threads, 5);
    EXPECT_LE(threads, 6);  // one more for a helper that may be on its way out
}

TEST(ServerBinary, SigintStopsItToo) {
    test_fs::TempDir data;
    RunningBinary server(data.path());
    ASSERT_NE(server.wait_listening(), 0);
    server.process.signal(SIGINT);
    EXPECT_EQ(server.process.wait(10s), std::optional<int>(0));
}

TEST(ServerBinary, APortInUseFailsWithTheListenError) {
    test_fs::TempDir dir;
    const fs::path data = dir.path();
    RunningBinary first(data / "a");
    uint16_t port = first.wait_listening();
    ASSERT_NE(port, 0);
    RunningBinary second(data / "b", std::to_string(port));
    EXPECT_EQ(second.process.wait(30s), std::optional<int>(1));
    EXPECT_EQ(second.process.all_err(),
              "listen 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
    EXPECT_EQ(second.process.all_out(), "");

    // The health probe of a second process finds the running one.
    test_process::Background probe(
        {VELTA_BINARY, "--healthcheck", "--host", "127.0.0.1", "--port", std::to_string(port)},
        {"PATH=/usr/bin:/bin", "HOME=" + data.string()});
    EXPECT_EQ(probe.wait(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace velta::server_test

namespace velta::server_test {
namespace {

// The period runs from the end of one job to the start of the next, the first
// job comes one period after the start, and the end of the loop is prompt.
TEST(RunPeriodically, WaitsAFullPeriodAfterEachRunAndEndsAtShutdown) {
    using Clock = std::chrono::steady_clock;
    asio::io_context io;
    auto shutdown = std::make_shared<ChangeSignal>();
    std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
    const auto period = 40ms;
    auto started = Clock::now();
    auto job = [&]() -> Task<void> {
        auto begin = Clock::now();
        asio::steady_timer busy(io, 30ms);  // a job that takes a while
        co_await busy.async_wait(asio::use_awaitable);
        runs.emplace_back(begin, Clock::now());
        if (runs.size() == 3)
            shutdown->bump_closing();
    };
    bool ended = false;
    asio::co_spawn(io, run_periodically(shutdown, period, job),
                   [&](std::exception_ptr) { ended = true; });
    io.run();
    ASSERT_TRUE(ended);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_GE(runs[0].first - started, period);
    EXPECT_GE(runs[1].first - runs[0].second, period);
    EXPECT_GE(runs[2].first - runs[1].second, period);

    // Closing while it waits ends the loop without another run.
    auto closed = std::make_shared<ChangeSignal>();
    int count = 0;
    asio::io_context io2;
    asio::co_spawn(io2,
                   run_periodically(closed, std::chrono::hours(1),
                                    [&]() -> Task<void> {
                                        ++count;
                                        co_return;
                                    }),
                   asio::detached);
    asio::post(io2, [closed] { closed->bump_closing(); });
    io2.run();
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace velta::server_test
