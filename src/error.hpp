// Errors as values: a kind for callers that branch on it, and a message text
// that gains context on the way up ("open /data/home.sqlite: unable to open database file").
#pragma once

#include <boost/system/result.hpp>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

namespace velta {

enum class ErrorKind {
    failed,     // anything without a more specific kind
    invalid,    // bad input from outside
    not_found,  // the thing asked for does not exist
    limit,      // a limit on what may be kept was reached
};

struct Error {
    ErrorKind kind = ErrorKind::failed;
    std::string message;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

    // The same error with "prefix: " put before its message.
    Error context(std::string_view prefix) const& {
        return Error(kind, std::string(prefix) + ": " + message);
    }
};

// Thrown only by Result::value() on an error; the HTTP edge turns it into a 500.
struct ErrorException : std::runtime_error {
    Error error;
    explicit ErrorException(Error e) : std::runtime_error(e.message), error(std::move(e)) {}
};

[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw ErrorException(e);
}

template <class T = void>
using Result = boost::system::result<T, Error>;

// Builds the error alternative of any Result: `return fail("listen ...");`.
inline boost::system::result<void, Error> fail_void(std::string msg) {
    return {boost::system::in_place_error, Error(std::move(msg))};
}

struct Fail {
    Error error;
    template <class T>
    operator boost::system::result<T, Error>() && {  // NOLINT(google-explicit-constructor)
        return {boost::system::in_place_error, std::move(error)};
    }
};
inline Fail fail(std::string msg) {
    return Fail{Error(std::move(msg))};
}
inline Fail fail(Error e) {
    return Fail{std::move(e)};
}
inline Fail fail(ErrorKind kind, std::string msg) {
    return Fail{Error(kind, std::move(msg))};
}

}  // namespace velta
