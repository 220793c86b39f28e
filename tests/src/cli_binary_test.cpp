// Drives the built velta-home executable: exit statuses and what it prints.
#include "config.hpp"
#include "loopback_socket.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cli_binary_test {
namespace {

namespace fs = std::filesystem;
using test_net::LoopbackSocket;
using velta_test::ProcessResult;
using velta_test::run_process;

// Puts the path of the executable in front of `args`, as the program name a process expects first.
// `env` holds NAME=value entries. The run may take 20 seconds, more than the 15 that serve_once
// waits for a connection.
ProcessResult run_velta(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), VELTA_BINARY);
    return run_process(std::move(args), std::move(env), std::chrono::seconds(20));
}

TEST(CliBinary, ExitStatusesAndMessages) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out, err;
    };
    // Requested texts go to standard output with status 0, usage errors to standard error with
    // status 2, and bad configuration ends with 1.
    const Case cases[] = {
        {{"--version"}, {}, 0, "velta-home 0.1.0\n", ""},
        {{"--help"}, {}, 0, velta::help_text(), ""},
        {{"--bogus"}, {}, 2, "", "unknown argument: --bogus\n"},
        {{"--data"}, {}, 2, "", "--data requires a value\n"},
        {{"--port=99999"}, {}, 2, "", "invalid port: 99999\n"},
        {{}, {"HOME_SERVER_REACH=Home"}, 1, "", "HOME_SERVER_REACH must be 'home' or 'public'\n"},
        {{"--healthcheck"}, {"HOME_SERVER_PORT=x"}, 1, "", ""},  // bad configuration: silent
    };
    for (const auto& c : cases) {
        ProcessResult r = run_velta(c.args, c.env);
        // A row without arguments is named by its first environment entry, so a row needs at least
        // one of the two.
        std::string what = c.args.empty() ? c.env[0] : c.args[0];
        EXPECT_FALSE(r.timed_out) << what;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
}

TEST(CliBinary, UnwritableDataFolderExitsOne) {
    // A folder below a regular file cannot be created, not even by root.
    char tmpl[] = "/tmp/velta-cli-XXXXXX";
    // mkdtemp writes the chosen name over the XXXXXX, so the template has to be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path tmp = tmpl;
    // The temporary stream closes at the end of this statement, so the file is written before the
    // program starts.
    std::ofstream(tmp / "file") << "x";
    ProcessResult r = run_velta({}, {"HOME_SERVER_DATA=" + (tmp / "file" / "sub").string()});
    fs::remove_all(tmp);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The start and the end of the message are checked apart because the part between them names
    // the user, which varies by machine.
    EXPECT_TRUE(r.err.starts_with("The data folder " + (tmp / "file" / "sub").string() +
                                  " is not writable for "))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(" instead of a folder.\n")) << r.err;
}

// Accepts one connection (waiting at most 15 s), reads the request head and
// answers `reply`. Returns the request text it received.
std::string serve_once(int listen_fd, std::string reply) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1)
        return "<no connection>";
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0)
        return "<accept failed>";
    std::string request;
    char buf[512];
    // A request head may arrive in pieces, so reading goes on until its blank line. The size limit
    // stops a client that never sends one.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 4096) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 15000) != 1)
            break;
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        // Zero means the client closed, negative an error; what has arrived so far is still
        // answered and returned.
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
    return request;
}

TEST(CliBinary, HealthcheckWithNothingListeningFails) {
    // Holding the port without listening keeps another process from taking it during the test.
    LoopbackSocket bound_not_listening;  // connections to it are refused
    ASSERT_TRUE(bound_not_listening.ok());
    std::string port = std::to_string(bound_not_listening.port());
    ProcessResult r = run_velta({"--healthcheck", "--host=127.0.0.1", "--port=" + port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

TEST(CliBinary, HealthcheckReadsTheStatusLine) {
    struct Case {
        std::string host;
        std::string reply;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {"::", "HTTP/1.0 200 OK\r\n\r\n", 0},
        {"0.0.0.0", "HTTP/1.1 503 Service Unavailable\r\n\r\n", 1},
        {"127.0.0.1", "SSH-2.0-OpenSSH\r\n", 1},
    };
    for (const auto& c : cases) {
        LoopbackSocket server;
        ASSERT_TRUE(server.ok());
        // Listening starts before the thread and the program, so an early connection waits in the
        // queue until accept4 takes it.
        ASSERT_EQ(::listen(server.fd(), 4), 0);
        std::string port = std::to_string(server.port());
        // A real thread is needed: a deferred call would start at request.get(), after the program
        // had already ended. The future is declared after `server`, so the socket outlives the
        // thread.
        auto request = std::async(std::launch::async, serve_once, server.fd(), c.reply);
        ProcessResult r =
            run_velta({"--healthcheck", "--port", port}, {"HOME_SERVER_HOST=" + c.host});
        EXPECT_EQ(r.status, c.status) << c.host << " " << c.reply;
        EXPECT_EQ(request.get(), "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                     "\r\nConnection: close\r\n\r\n");
    }
}

TEST(CliBinary, HealthcheckOnIpv6HostUsesTheBracketedForm) {
    LoopbackSocket server(AF_INET6);
    if (!server.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(::listen(server.fd(), 4), 0);
    std::string port = std::to_string(server.port());
    auto request = std::async(std::launch::async, serve_once, server.fd(),
                              std::string("HTTP/1.1 200 OK\r\n\r\n"));
    // Brackets given on the command line are not doubled in the Host line.
    ProcessResult r = run_velta({"--healthcheck", "--host=[::1]", "--port=" + port});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(request.get(), "GET /api/v1/health HTTP/1.1\r\nHost: [::1]:" + port +
                                 "\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace cli_binary_test
