/*
 * Probes the health endpoint of the configured server with one HTTP request and reports the result
 * as 0 for a 200 status or 1 otherwise, a config that fails to load included. run_healthcheck()
 * derives both the address to connect to and the Host header from the same config.
 * health_answers() then connects, sends the request and judges the reply by its first bytes.
 */
#include "healthcheck.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velta {

namespace {

// A wildcard address is for listening, so the probe goes to loopback instead. Brackets are
// stripped because getaddrinfo takes a bare IPv6 address: "[::1]" becomes "::1".
std::string probe_host(const Config& cfg) {
    if (cfg.host == "0.0.0.0" || cfg.host == "::")
        return "127.0.0.1";
    std::string_view host = cfg.host;
    auto bracket = [](char c) { return c == '[' || c == ']'; };
    while (!host.empty() && bracket(host.front()))
        host.remove_prefix(1);
    while (!host.empty() && bracket(host.back()))
        host.remove_suffix(1);
    return std::string(host);
}

struct AddrInfoFree {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// Sole owner of a descriptor, closed on every return path. A negative value is allowed, so the
// result of connect_any() can be wrapped before it is checked.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Tries each resolved address in turn, as a plain blocking connect.
int connect_any(const std::string& host, uint16_t port) {
    addrinfo hints{};
    // Accepts IPv4 and IPv6 alike; the stream type below keeps an address from being listed once
    // per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &raw) != 0)
        return -1;
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        int rc;
        do {
            rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0)
            return fd;
        ::close(fd);
    }
    return -1;
}

// send() may take only part of the data, so the loop drops what went out and goes on. MSG_NOSIGNAL
// turns a connection closed by the peer into a false result rather than a SIGPIPE that would end
// the process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool health_answers(const std::string& host, uint16_t port, const std::string& target,
                    std::chrono::milliseconds timeout) {
    Socket sock(connect_any(host, port));
    if (sock.get() < 0)
        return false;
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. The limit applies to each send and recv call; one that
    // runs out fails with an errno other than EINTR, so it is not retried.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return false;
    const std::string request =
        "GET /api/v1/health HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
    if (!send_all(sock.get(), request))
        return false;
    // The 12 characters up to the status code decide the answer; the rest of the reply is left
    // unread.
    char buf[64];
    ssize_t n;
    do {
        n = ::recv(sock.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    std::string_view reply(buf, static_cast<size_t>(n));
    return reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200");
}

std::string healthcheck_target(const Config& cfg) {
    std::string host = probe_host(cfg);
    std::string port = std::to_string(cfg.port);
    // Only an IPv6 address contains a colon here, and it needs brackets to set it apart from the
    // port: "::1" with port 8080 gives "[::1]:8080".
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + port;
    return host + ":" + port;
}

int run_healthcheck(const CliArgs& args, const EnvLookup& env) {
    auto cfg = load_config(args, env);
    if (!cfg)
        return 1;
    return health_answers(probe_host(*cfg), cfg->port, healthcheck_target(*cfg),
                          std::chrono::seconds(4))
               ? 0
               : 1;
}

}  // namespace velta
