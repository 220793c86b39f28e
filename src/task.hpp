// The type of every asynchronous function, an Asio coroutine, and its
// completion token. What runs them (the io_context, the blocking pool) is in
// runtime.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velta {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

}  // namespace velta
