// HTTP/1.1 request heads (RFC 9112): finding where a head ends in the bytes a
// socket delivered, and reading it into a checked `RequestHead`. No I/O, so the
// connection loop and the fuzzer run the same code.
#pragma once

#include "http_headers.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velta::http {

// How the body that follows a head is delimited.
enum class Framing { none, length, chunked };

// A head that passed every check: the target is in origin form, the framing
// is unambiguous and the Host is single.
struct RequestHead {
    std::string method;
    std::string target;     // as sent
    std::string path;       // begins with "/"; absolute form is reduced to its path
    std::string query;      // after the first "?"
    unsigned version = 11;  // 10 or 11
    // The fields in arrival order. For an absolute-form target the Host value is
    // the target's authority (RFC 9112 §3.2.2).
    Headers headers;
    Framing framing = Framing::none;
    // With Framing::length; UINT64_MAX when the digits do not fit.
    uint64_t content_length = 0;
    bool keep_alive = true;
    bool expect_continue = false;  // "Expect: 100-continue" on HTTP/1.1
};

// Why a head is refused: the status to answer before closing, and a short
// reason for logs and tests.
struct HeadError {
    unsigned status = 400;  // 400, 431, 501 or 505
    std::string_view reason;
};

// Finds the end of one request head in the bytes received since the previous
// request ended. Call `scan` again with the same bytes plus what arrived
// since; it resumes where it stopped. Empty lines before the request line are
// skipped (RFC 9112 §2.2); every line must end in CRLF.
class HeadScanner {
  public:
    enum class State { need_more, complete, refused };

    State scan(std::string_view data, size_t limit);

    // Once complete: the head is data[begin(), end()), its blank line included.
    size_t begin() const { return begin_; }
    size_t end() const { return end_; }
    // Once refused.
    const HeadError& error() const { return error_; }

  private:
    size_t pos_ = 0;
    size_t line_start_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool in_head_ = false;  // the request line has started
    HeadError error_;
};

// Reads a complete head (from the request line through the blank line) and
// checks its framing, target and Host.
std::variant<RequestHead, HeadError> parse_request_head(std::string_view head);

}  // namespace velta::http
