// A TCP socket bound to 127.0.0.1 (or ::1) on a free port, for tests that
// need a port nobody serves, or one they serve themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_net {

// Closed on destruction.
class LoopbackSocket {
  public:
    explicit LoopbackSocket(int family = AF_INET)
        : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Zeroed storage leaves the port at 0 in either family, which makes bind pick a free one.
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            len = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a4;
        }
        // Each step runs only if the one before succeeded. getsockname overwrites addr with the
        // bound address, the only place the chosen port appears. Nothing here calls listen, so
        // connections are refused until the test listens on fd().
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        // The port is in network order: bytes 0x1F 0x90 become 8080. After a failed socket or bind
        // it is still 0.
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    ~LoopbackSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }
    // The object keeps ownership; closing this descriptor elsewhere would make the destructor
    // close it twice.
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

  private:
    int fd_;
    bool ok_ = false;
    uint16_t port_ = 0;
};

}  // namespace test_net
