// How many cores this process may use, for sizing its thread pools.
#pragma once

#include <optional>
#include <string_view>

namespace velta {

// Cores this process may run on: its CPU affinity, lowered by a cgroup CPU
// quota (cpu.max, or cpu.cfs_quota_us in cgroup v1). At least 1.
unsigned usable_cores();

// Whole cores granted by a cgroup v2 "cpu.max" text ("max 100000",
// "200000 100000"), rounded up; nothing when unlimited or unreadable.
std::optional<unsigned> cores_of_cpu_max(std::string_view text);

}  // namespace velta
