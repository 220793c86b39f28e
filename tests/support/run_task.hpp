// Drives one task to completion on an io_context and returns its value (or
// rethrows what it threw).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "runtime.hpp"

namespace test_io {

template <class T>
T run_task(boost::asio::io_context& io, velta::Task<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(
        io, [&]() -> velta::Task<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error)
        std::rethrow_exception(error);
    return std::move(*out);
}

template <class T>
T run_task(velta::Task<T> task) {
    boost::asio::io_context io;
    return run_task(io, std::move(task));
}

}  // namespace test_io
