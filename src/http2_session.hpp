// HTTP/2 server session over libnghttp2, without I/O: received bytes go in,
// frames to send come out, and every stream becomes a complete `Request` once
// its headers are in. The connection loop (or a fuzzer) feeds it, writes what
// it produces and answers the streams.
#pragma once

#include "http.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct nghttp2_session;

namespace velta::http {

// Error codes of RST_STREAM and GOAWAY (RFC 9113 §7).
inline constexpr uint32_t kHttp2NoError = 0x0;
inline constexpr uint32_t kHttp2InternalError = 0x2;
inline constexpr uint32_t kHttp2RefusedStream = 0x7;

struct Http2Settings {
    uint32_t max_concurrent_streams = 100;
    // RFC 9113 §6.5.2 size: name + value + 32 bytes per field. A larger head
    // is answered 431.
    uint32_t header_list_limit = 16 * 1024;
    // What a client may send on a stream before the session has taken it.
    uint32_t initial_window = 64 * 1024;
    // The most answer bytes a stream queues ahead of what is framed; less
    // while the client's flow-control window is smaller (never less than one
    // frame's worth).
    size_t answer_queue = 256 * 1024;
};

// What one connection's peer has sent that floods are made of. The library
// already bounds queued SETTINGS and PING acknowledgements, SETTINGS entries,
// CONTINUATION frames and the rate of incoming RST_STREAM; per-connection
// bounds on the rest are checked where these are counted.
struct Http2FloodCounters {
    uint64_t settings = 0;    // SETTINGS frames, acknowledgements included
    uint64_t pings = 0;       // PING frames, acknowledgements included
    uint64_t empty_data = 0;  // DATA frames without payload or END_STREAM, empty header frames
    uint64_t resets = 0;      // RST_STREAM frames
    uint64_t streams = 0;     // streams opened by the peer
};

// What the session tells the connection. Called from inside receive() and
// send(): implementations record and wake, they never call back into the session.
class Http2Events {
  public:
    virtual ~Http2Events() = default;
    // A request's head is complete; its body, if any, follows through
    // take_body(). Answers how many body bytes the session may hold for the
    // stream before they are taken.
    virtual size_t on_request(int32_t stream, Request request) = 0;
    // Something the stream's task may wait for happened: body bytes or the
    // body's end came, its answer's queue has room, or the stream closed.
    virtual void on_stream_event(int32_t stream) = 0;
};

// The client connection preface (RFC 9113 §3.4) against a connection's first
// bytes: all of it, a part that more bytes will decide, or something else.
enum class Preface { http2, undecided, other };
Preface match_preface(std::string_view first_bytes);

// The HTTP2-Settings value of an HTTP/1.1 request that asks for h2c
// (RFC 7540 §3.2): Upgrade names h2c, Connection names Upgrade and
// HTTP2-Settings, and exactly one HTTP2-Settings field came. Nothing otherwise.
std::optional<std::string_view> h2c_upgrade_settings(const Headers& headers);

class Http2Session {
  public:
    enum class BodyState {
        waiting,    // more is due
        complete,   // moved into the request
        too_large,  // more than the limit came or is announced
        gone,       // the stream was reset or closed
    };

    Http2Session(Http2Events& events, Http2Settings settings = {});
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Continues an HTTP/1.1 request that asked for h2c: `settings` is its
    // HTTP2-Settings value; the request (its body already in) becomes stream 1
    // and is handed to on_request. False when the value is malformed.
    bool upgrade(std::string_view settings, Request request);

    // Feeds received bytes. False on a connection error, a flood bound passed
    // included: send what is queued (a GOAWAY, when the library could still
    // frame one), then close.
    bool receive(std::string_view bytes);
    // Appends frames to `out` until it holds `limit` bytes or nothing is left
    // to send now. False on a fatal error.
    bool send(std::string& out, size_t limit);
    // The session is over once it wants neither: close the connection.
    bool want_read();
    bool want_write();

    // Sends GOAWAY naming the last stream taken (RFC 9113 §6.8); those streams
    // still finish, later ones are refused.
    void shutdown();

    // Streams not yet closed, a head in progress included.
    size_t open_streams() const { return streams_.size(); }
    // A HEADERS frame came whose header block has not ended.
    bool in_header_block() const { return header_block_; }
    // The client's preface and first SETTINGS frame are in.
    bool preface_received() const { return preface_received_; }
    const Http2FloodCounters& counters() const { return counters_; }

    bool alive(int32_t stream) const { return streams_.count(stream) != 0; }
    // The request of `stream` has a body still to take.
    bool body_pending(int32_t stream) const;
    // The client has not ended the request body of `stream`.
    bool request_open(int32_t stream) const;
    // The request body of `stream` at most `limit` bytes long: moved into
    // `into` once it is complete. A Content-Length above the limit answers
    // too_large before anything is read.
    BodyState take_body(int32_t stream, size_t limit, std::string& into);
    // Answers `stream`: status and fields (names are lower-cased, connection
    // fields dropped), then with `has_body` the bytes of push_body() until
    // end_body(). A request body still unread when the answer has gone out is
    // let in and dropped up to 64 KiB more (the caller bounds how long, with
    // reset()), refused with RST_STREAM(NO_ERROR) past that (RFC 9113 §8.1).
    // False when the stream is gone.
    bool respond(int32_t stream, unsigned status, const Headers& headers, bool has_body);
    void push_body(int32_t stream, std::string piece);
    void end_body(int32_t stream);
    // How many more answer bytes `stream` should queue now: its window (the
    // stream's and the connection's), bounded as `answer_queue` says, less
    // what is queued. 0 for a stream that is gone.
    size_t room(int32_t stream);
    void reset(int32_t stream, uint32_t error_code);
    // Some stream has answer bytes queued that flow control keeps back: its
    // window or the connection's is used up.
    bool answer_stalled();
    // DATA payload bytes framed so far, all streams together.
    uint64_t answer_framed() const { return answer_framed_; }
    // An answer piece already framed, to fill again instead of allocating:
    // stale bytes, its size as it was; empty when none is kept.
    std::string reuse_buffer();

  private:
    struct Stream;
    struct Callbacks;
    // Frames of one kind counted over the current flood window.
    struct FloodWindow {
        std::chrono::steady_clock::time_point start{};
        uint32_t count = 0;
        // Counts one more; true past `limit` in the window.
        bool over(std::chrono::steady_clock::time_point now, uint32_t limit);
    };
    struct SessionFree {
        void operator()(nghttp2_session* s) const;
    };

    Stream* find(int32_t stream);
    const Stream* find(int32_t stream) const;
    // Builds the request of a stream whose head is in and hands it over, or
    // answers it here (431, 400).
    void head_complete(int32_t stream_id, Stream& s, bool end_stream);
    void answer_here(int32_t stream, unsigned status);

    Http2Events& events_;
    Http2Settings settings_;
    std::unique_ptr<nghttp2_session, SessionFree> session_;
    std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
    std::string* out_ = nullptr;  // where send() appends
    std::string spare_;           // see reuse_buffer()
    size_t out_limit_ = 0;
    bool header_block_ = false;
    bool preface_received_ = false;
    uint64_t answer_framed_ = 0;
    Http2FloodCounters counters_;
    FloodWindow early_resets_, control_, empty_;
};

}  // namespace velta::http
