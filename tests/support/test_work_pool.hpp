// The work pool tests hand to the library and the scan: one per test
// program, four threads, joined at exit.
#pragma once

#include "work_pool.hpp"

#include <memory>

namespace velta {

inline std::shared_ptr<WorkPool> test_work_pool() {
    static const std::shared_ptr<WorkPool> pool = [] {
        auto started = WorkPool::start(4);
        return std::shared_ptr<WorkPool>(std::move(started.value()));
    }();
    return pool;
}

}  // namespace velta
