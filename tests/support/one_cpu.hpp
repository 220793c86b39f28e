// Runs a function on a thread allowed on one CPU only, as a process pinned
// with taskset would see the machine.
#pragma once

#include <sched.h>

#include <optional>
#include <thread>
#include <type_traits>

namespace test_cpu {

// f()'s value, or nothing when the affinity could not be read or set.
template <class F>
auto on_one_cpu(F f) -> std::optional<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> out;
    std::thread pinned([&] {
        cpu_set_t all;
        if (::sched_getaffinity(0, sizeof all, &all) != 0)
            return;
        int first = 0;
        while (!CPU_ISSET(first, &all))
            ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0)
            out.emplace(f());
    });
    pinned.join();
    return out;
}

}  // namespace test_cpu
