// The HTTP/2 connection loop: reads into an `Http2Session`, writes what it
// frames, and runs every stream's request through the router as its own task
// on the connection's strand.
#pragma once

#include "http_conn.hpp"
#include "http_server.hpp"
#include "router.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace velta::http {

// An HTTP/1.1 request that asked to go on as HTTP/2 ("Upgrade: h2c"): it
// becomes stream 1 and is answered over HTTP/2.
struct Http2Upgrade {
    std::string settings;  // its HTTP2-Settings value
    Request request;       // its body, if any, already read
};

// Serves `c` as HTTP/2 until the session ends or the connection closes, then
// waits for the handlers still running on it. `received` holds the bytes
// already read (the preface, or what followed the upgrade request). With
// `upgrade`, the 101 answer goes out first. At shutdown (`c->on_shutdown`)
// it sends GOAWAY, finishes the streams it took and closes.
Task<void> serve_http2(std::shared_ptr<Conn> c, const Router& router, const ServerOptions& options,
                       const std::atomic<bool>& stopping, std::string received,
                       std::optional<Http2Upgrade> upgrade);

}  // namespace velta::http
