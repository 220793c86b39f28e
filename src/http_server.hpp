// HTTP front: accepts connections and runs the connection loop (read with a
// limit and a deadline, call the router, write, loop while keep-alive holds).
// A connection that opens with the HTTP/2 preface, or an HTTP/1.1 request that
// asks for h2c, goes on as HTTP/2 through the same router.
#pragma once

#include "error.hpp"
#include "router.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velta::http {

// On HTTP/2 the header limit runs from a stream's HEADERS to the end of its
// header block, the idle limit while no stream is open, the body limit per
// stream, and `header_limit` bounds each header list.
struct ServerOptions {
    // From the first byte of a request (or the accept) to the end of its head.
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds idle_timeout{60'000};   // keep-alive wait for the next request
    std::chrono::milliseconds body_timeout{30'000};   // reading a request body
    std::chrono::milliseconds write_timeout{60'000};  // without progress while writing
    size_t header_limit = 16 * 1024;
    size_t max_connections = 1024;
    // Connections from one peer address. At either cap the oldest idle
    // keep-alive connection (of that address, or of any) makes room; without
    // one the newcomer is refused.
    size_t max_connections_per_address = 64;
};

class HttpServer {
  public:
    HttpServer(asio::io_context& io, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the first address that `host` resolves to; returns the bound port.
    // An empty host resolves to nothing (it never means every interface).
    // Errors: "listen <host:port>: <error>", "local_addr: <error>".
    Result<uint16_t> listen(std::string_view host, uint16_t port);

    // Accepts until shutdown, routing every request through `router`, which must
    // outlive the server. On a Runtime's context, each connection runs on the
    // runtime's I/O context that has the fewest (one thread each, no strand);
    // on any other context, on a strand of its own.
    Task<void> run(const Router& router);

    // Stops accepting and closes connections that wait for a request; requests in
    // progress are finished and their connections closed afterwards. HTTP/2
    // connections send GOAWAY and finish the streams they took.
    void shutdown();

    // True when every connection has closed within `limit` (and, after
    // shutdown(), the listener too).
    Task<bool> drain(std::chrono::milliseconds limit);

    size_t connection_count() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velta::http
