// Server start and shutdown: turns a Config into a listening server with its
// services, and stops it in order.
#pragma once

#include "app_state.hpp"
#include "config.hpp"
#include "error.hpp"
#include "http_server.hpp"
#include "signal.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace velta {

// Longest wait for open HTTP requests at shutdown.
inline constexpr std::chrono::milliseconds kDrainLimit{3000};

// Headless: runs the server until SIGINT or SIGTERM; returns the exit status
// (0 after a clean shutdown, 1 after a start error, whose text went to stderr).
int run_server(const Config& config);

// Runs `job` whenever `period` has passed since the previous run ended, until
// `shutdown` is closing. The first run comes one full period after the call.
Task<void> run_periodically(std::shared_ptr<ChangeSignal> shutdown,
                            std::chrono::milliseconds period, std::function<Task<void>()> job);

// A server on a thread of its own, stopped by stop(): the host of the desktop
// shell, and of tests that talk to a real server.
class EmbeddedServer {
  public:
    // Starts the server and returns once it listens, or with the start error.
    static Result<std::unique_ptr<EmbeddedServer>> start(const Config& config,
                                                         http::ServerOptions options = {});
    ~EmbeddedServer();

    uint16_t port() const { return port_; }
    const AppState& state() const { return *state_; }
    // Whether the store held no owner password when the server started.
    bool first_run() const { return first_run_; }
    // Shuts down in order; returns the exit status. Safe to call twice.
    int stop();
    // Asks for the shutdown without waiting for it; stop() still waits.
    void request_stop();
    // Whether the shutdown has ended (or stop() or abandon() was called).
    bool finished() const;
    // Leaves a server that did not stop in time running on its thread; the
    // process is about to exit. Nothing waits for it afterwards.
    void abandon();

  private:
    struct Control;
    EmbeddedServer() = default;
    std::shared_ptr<Control> control_;
    std::thread thread_;
    uint16_t port_ = 0;
    bool first_run_ = false;
    std::shared_ptr<const AppState> state_;
    std::future<int> exit_status_;
    int status_ = 0;
    std::atomic<bool> stopped_{false};
};

}  // namespace velta
