// Request and response types seen by handlers and guards. They know nothing of
// the connection that carries them, so another front (HTTP/2) can feed the
// same router.
#pragma once

#include "http_headers.hpp"
#include "runtime.hpp"
#include "text.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velta::http {

// Extension slot for per-request state that guards attach for handlers.
class RequestState {
  public:
    virtual ~RequestState() = default;
};

// An open file sent with sendfile(2): `length` bytes from `offset`.
struct FileBody {
    std::shared_ptr<int> fd;  // closed when the last owner lets go
    uint64_t offset = 0;
    uint64_t length = 0;
    static FileBody adopt(int fd, uint64_t offset, uint64_t length);
};

// A body produced piece by piece while it is sent. `next` yields the next piece
// or nothing at the end; a thrown exception aborts the connection. Without a
// length the body goes out chunked.
struct StreamBody {
    std::function<Task<std::optional<std::string>>()> next;
    std::optional<uint64_t> length;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::variant<std::string, FileBody, StreamBody> body;

    static Response empty(unsigned status);
    static Response text(unsigned status, std::string body);
    static Response json(unsigned status, std::string body);
};

struct Request;

// Reads the request body into `Request::body`, at most `limit` bytes. Answers
// nothing when the body is in, or the refusal to send instead (413 for a body
// over the limit, 400 for broken framing); after a refusal the connection
// closes once the answer is out.
using BodyReader = std::function<Task<std::optional<Response>>(Request&, size_t limit)>;

struct Request {
    std::string method;  // as sent: "GET", "HEAD", "POST", ...
    std::string target;  // raw request target
    std::string path;    // part of the target before "?", not decoded
    std::string query;   // part after the first "?", not decoded
    unsigned version = 11;
    Headers headers;
    std::string body;
    std::string peer_ip;  // the connection's peer, plain address text
    uint16_t peer_port = 0;
    // Route parameters, percent-decoded: "{id}" gives params["id"].
    std::map<std::string, std::string, std::less<>> params;
    // State attached by guards, by name (the device of a bearer token, the owner session).
    std::map<std::string, std::shared_ptr<RequestState>, std::less<>> state;
    // Set by the connection while the body is still unread; the router calls it
    // once a route matched and its guards let the request through.
    BodyReader read_body;

    std::string_view param(std::string_view name) const;
    bool is_head() const { return method == "HEAD"; }
};

using Handler = std::function<Task<Response>(Request&)>;
// A guard turns a handler into a guarded handler: it answers and stops, or
// awaits the handler it was given.
using Guard = std::function<Handler(Handler)>;

using velta::percent_decode;

}  // namespace velta::http
