// The --healthcheck probe: asks an already running server on this machine for
// /api/v1/health and turns the answer into an exit status.
#pragma once

#include "config.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace velta {

// "host:port" to probe: the wildcard addresses become 127.0.0.1, an IPv6 host
// is bracketed.
std::string healthcheck_target(const Config& cfg);

// Connects to `host`:`port` (each resolved address in turn), sends the health
// request with `target` as Host, reads at most 64 bytes once, with `timeout`
// on reading and writing; true when that starts with "HTTP/1.1 200" or
// "HTTP/1.0 200".
bool health_answers(const std::string& host, uint16_t port, const std::string& target,
                    std::chrono::milliseconds timeout);

// 0 when the server answers 200, 1 on any failure (including a bad configuration).
int run_healthcheck(const CliArgs& args, const EnvLookup& env);

}  // namespace velta
