// Spreading CPU-bound work of one blocking task over a few threads.
#pragma once

#include "cores.hpp"

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace velta {

// Threads a blocking task may use for itself: the cores this process may
// use (read once), at most 8.
inline size_t work_threads() {
    static const size_t threads = std::clamp<size_t>(usable_cores(), 1, 8);
    return threads;
}

// Calls fn(begin, end) over [0, n) in contiguous ranges of at least `min_chunk`
// items, one range per thread (the calling thread takes the first), and
// returns when every range is done. Neighbouring items stay on one thread.
template <class F>
void parallel_ranges(size_t n, size_t min_chunk, F&& fn) {
    const size_t workers = work_threads();
    const size_t chunk = std::max<size_t>(min_chunk, (n + workers - 1) / workers);
    std::vector<std::thread> threads;
    for (size_t begin = chunk; begin < n; begin += chunk)
        threads.emplace_back([&fn, begin, end = std::min(n, begin + chunk)] { fn(begin, end); });
    fn(0, std::min(n, chunk));
    for (auto& t : threads)
        t.join();
}

}  // namespace velta
