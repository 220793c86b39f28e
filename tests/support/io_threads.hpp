// An io_context run by a few threads for as long as the object lives.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "runtime.hpp"

namespace test_io {

// Waits, without sleeping, until `pred` holds; false after `limit` (a safety
// net that a correct program never reaches).
template <class Pred>
bool spin_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class Threads {
  public:
    explicit Threads(int count = 4) : guard_(boost::asio::make_work_guard(ctx_)) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] { ctx_.run(); });
    }
    ~Threads() {
        guard_.reset();
        ctx_.stop();
        for (auto& t : threads_)
            t.join();
    }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
    boost::asio::io_context& context() { return ctx_; }

    template <class T>
    std::future<T> spawn(velta::Task<T> task) {
        return boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future);
    }

  private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace test_io
