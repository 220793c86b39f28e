// What the HTTP/1.1 and HTTP/2 connection loops share: the accepted
// connection with its deadline watchdog, and a few answer helpers. Internal
// to the HTTP front.
#pragma once

#include "task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velta::http {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

inline int64_t ticks(Clock::time_point t) {
    return static_cast<int64_t>(t.time_since_epoch().count());
}

// One accepted connection; everything on it runs on its strand, except
// `idle_since`, which the accept loop reads and claims.
struct Conn {
    Conn(tcp::socket s, std::string ip, uint16_t port)
        : sock(std::move(s)), timer(sock.get_executor()), peer_ip(std::move(ip)), peer_port(port) {}

    tcp::socket sock;
    asio::steady_timer timer;
    std::string peer_ip;
    uint16_t peer_port;
    Clock::time_point deadline = Clock::time_point::max();  // the watchdog closes at it
    Clock::time_point armed = Clock::time_point::max();     // what the timer waits for
    bool waiting = true;                                    // for the first byte of a request
    bool closed = false;
    // Between requests of a keep-alive connection: the tick it went idle. 0 while
    // busy; -1 once the accept loop has claimed it for closing.
    std::atomic<int64_t> idle_since{0};
    // Set by a protocol that ends in its own way at shutdown (HTTP/2 sends
    // GOAWAY and finishes its streams); runs on the strand. Without it, a
    // connection waiting for a request is closed.
    std::function<void()> on_shutdown;
    // The head of the HTTP/1.1 answer being written, kept for its capacity.
    std::string head;

    // A deadline moved earlier re-arms the timer at once; one moved later is
    // picked up when the timer fires.
    void set_deadline(Clock::time_point t) {
        deadline = t;
        if (t < armed) {
            armed = t;
            timer.expires_at(t);  // ends the watchdog's wait, which then waits anew
        }
    }
    void expire_in(std::chrono::milliseconds d) { set_deadline(Clock::now() + d); }
    void no_deadline() { deadline = Clock::time_point::max(); }

    void mark_idle() { idle_since.store(ticks(Clock::now())); }
    // False when the accept loop claimed the connection while it was idle.
    bool mark_busy() {
        int64_t v = idle_since.load();
        if (v <= 0)
            return v == 0;
        return idle_since.compare_exchange_strong(v, 0);
    }

    void close() {
        if (closed)
            return;
        closed = true;
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        timer.cancel();
    }
};

// Closes the socket once the connection's deadline passes; the pending
// operation then ends with an error and the connection loop leaves.
Task<void> watchdog(std::shared_ptr<Conn> c);

// RFC 9110 IMF-fixdate of now, formatted once per second per thread.
std::string_view http_date();

// A response field that cannot break the framing of either protocol: a
// token-ish name, a value without CR, LF or NUL.
bool valid_field(std::string_view name, std::string_view value);

// Statuses whose answers never carry a body (RFC 9110 §6.4.1).
inline bool bodyless_status(unsigned status) {
    return status < 200 || status == 204 || status == 304;
}

}  // namespace velta::http
