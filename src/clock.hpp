// Wall-clock time as the store and the protocol keep it.
#pragma once

#include <chrono>
#include <cstdint>

namespace velta {

// Milliseconds since the Unix epoch; a clock set before the epoch gives 0.
inline int64_t now_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace velta
