// Request and response types seen by handlers and guards. They know nothing of
// the connection that carries them, so another front (HTTP/2) can feed the
// same router.
#pragma once

#include "http_headers.hpp"
#include "task.hpp"
#include "text.hpp"

#include <velta_base/fd.hpp>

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

// Values that guards attach to a request for the handlers behind them, at
// most one of each type (the calling device, say). A type's key is the
// address of its own instance of kKey, so no RTTI is involved.
class Attachments {
  public:
    // Stores `value`, replacing an earlier value of the same type.
    template <class T>
    void put(T value) {
        Owned owned(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); });
        for (auto& slot : slots_) {
            if (slot.key == &kKey<T>) {
                slot.value = std::move(owned);
                return;
            }
        }
        slots_.push_back({&kKey<T>, std::move(owned)});
    }

    // The stored value of type T, or nullptr.
    template <class T>
    T* find() const {
        for (const auto& slot : slots_) {
            if (slot.key == &kKey<T>)
                return static_cast<T*>(slot.value.get());
        }
        return nullptr;
    }

  private:
    template <class T>
    static constexpr char kKey = 0;
    using Owned = std::unique_ptr<void, void (*)(void*)>;
    struct Slot {
        const void* key;
        Owned value;
    };
    // A request carries one or two values: a list beats a map.
    std::vector<Slot> slots_;
};

// An open file sent with sendfile(2): `length` bytes from `offset`.
struct FileBody {
    SharedFd fd;  // closed when the last owner lets go
    uint64_t offset = 0;
    uint64_t length = 0;
    // Whatever must last as long as the body: let go once the body is sent,
    // or dropped because the client went away.
    std::shared_ptr<void> hold;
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
    // The pattern of the route that matched, as the route table writes it
    // ("/api/local/devices/{id}"); empty until the router matched one. It
    // points into the router, which outlives the requests it handles.
    std::string_view route;
    // Route parameters, percent-decoded: "{id}" gives params["id"].
    std::map<std::string, std::string, std::less<>> params;
    // Set by the connection while the body is still unread; the router calls it
    // once a route matched and its guards let the request through.
    BodyReader read_body;

    std::string_view param(std::string_view name) const;
    bool is_head() const { return method == "HEAD"; }

    // Attaches `value` for the handlers behind a guard, replacing an earlier
    // value of type T.
    template <class T>
    void attach(T value) {
        attachments_.put(std::move(value));
    }
    // The attached value of type T, or nullptr when none was attached.
    template <class T>
    T* get() {
        return attachments_.find<T>();
    }
    template <class T>
    const T* get() const {
        return attachments_.find<T>();
    }

  private:
    Attachments attachments_;
};

using Handler = std::function<Task<Response>(Request&)>;
// A guard turns a handler into a guarded handler: it answers and stops, or
// awaits the handler it was given.
using Guard = std::function<Handler(Handler)>;

using velta::percent_decode;

}  // namespace velta::http
