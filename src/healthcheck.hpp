// The --healthcheck probe: asks an already running server on this machine for
// /api/v1/health and turns the answer into an exit status.
#pragma once

#include "config.hpp"

#include <string>

namespace velta {

// "host:port" to probe: the wildcard addresses become 127.0.0.1, an IPv6 host
// is bracketed.
std::string healthcheck_target(const Config& cfg);

// 0 when the server answers 200, 1 on any failure (including a bad configuration).
int run_healthcheck(const CliArgs& args, const EnvLookup& env);

}  // namespace velta
