#include "runtime.hpp"

#include <algorithm>
#include <thread>

namespace velta {

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace velta
