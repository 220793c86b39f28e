/*
 * Works out a core count by starting from the CPU affinity mask and letting cgroup quotas only
 * lower it. usable_cores drives the work; cgroup_cores reads the process's groups from
 * /proc/self/cgroup and looks up their quota files under /sys/fs/cgroup. Text that is missing or
 * does not parse means "no limit", so nothing here reports an error.
 */
#include "cores.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace velta {
namespace {

namespace fs = std::filesystem;

// The whole text must be a number: an empty text, "max", a sign, a trailing character or an
// overflow all give nothing.
std::optional<uint64_t> parse_u64(std::string_view text) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Rounds up, so a partial core still counts: 150000 of 100000 gives 249999 / 100000 = 2.
std::optional<unsigned> cores_of_quota(uint64_t quota, uint64_t period) {
    if (quota == 0 || period == 0)
        return std::nullopt;
    return static_cast<unsigned>(std::max<uint64_t>(1, (quota + period - 1) / period));
}

void lower(std::optional<unsigned>& best, std::optional<unsigned> found) {
    if (found && (!best || *found < *best))
        best = found;
}

// The smallest CPU quota on the way from this process's cgroup to the root.
std::optional<unsigned> cgroup_cores() {
    std::ifstream in("/proc/self/cgroup");
    std::optional<unsigned> best;
    std::string line;
    while (std::getline(in, line)) {
        // "hierarchy-id:controllers:path"
        auto first = line.find(':');
        auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        // The leading "/" has to go, because joining an absolute path would replace the
        // "/sys/fs/cgroup" prefix.
        fs::path rel = fs::path(line.substr(second + 1)).relative_path();
        if (controllers.empty()) {  // cgroup v2
            // A quota on a parent group also binds its children, so "a/b" reads a/b, then a, then
            // the root, where the empty path ends the loop.
            for (fs::path dir = rel;; dir = dir.parent_path()) {
                lower(best, cores_of_cpu_max(first_line("/sys/fs/cgroup" / dir / "cpu.max")));
                if (dir.empty())
                    break;
            }
            continue;
        }
        bool cpu = false;
        // Compares whole names between commas, so "cpuset" or "cpuacct" alone does not pass for
        // "cpu".
        for (size_t at = 0; at <= controllers.size();) {
            auto comma = controllers.find(',', at);
            if (comma == std::string::npos)
                comma = controllers.size();
            cpu = cpu || controllers.compare(at, comma - at, "cpu") == 0;
            at = comma + 1;
        }
        if (!cpu)
            continue;
        for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            for (const fs::path& dir : {fs::path(mount) / rel, fs::path(mount)}) {
                auto quota = first_line(dir / "cpu.cfs_quota_us");
                auto period = parse_u64(first_line(dir / "cpu.cfs_period_us"));
                // In cgroup v1 a quota of -1 means unlimited.
                if (quota.empty() || quota.front() == '-' || !period)
                    continue;
                if (auto q = parse_u64(quota))
                    lower(best, cores_of_quota(*q, *period));
            }
        }
    }
    return best;
}

}  // namespace

std::optional<unsigned> cores_of_cpu_max(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    auto space = text.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    auto quota = parse_u64(text.substr(0, space));  // "max" does not parse: no limit
    auto period = parse_u64(text.substr(space + 1));
    if (!quota || !period)
        return std::nullopt;
    return cores_of_quota(*quota, *period);
}

unsigned usable_cores() {
    // hardware_concurrency may return 0 when the count is unknown.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (auto quota = cgroup_cores())
        cores = std::min(cores, *quota);
    return std::max(1u, cores);
}

}  // namespace velta
