/*
 * Turns HTTP/2 bytes into requests and answers into frames on top of nghttp2, without touching a
 * socket. receive() drives the library's callbacks: header fields gather in a Stream,
 * head_complete() checks them and hands the request to the events object, and body bytes wait in
 * the Stream for take_body(). Answers go the other way: respond() submits the head, push_body()
 * and end_body() fill a queue, and send() lets the library pull from it into the caller's buffer.
 * A Stream is erased when the library closes it, so the methods look it up by id and must cope
 * with finding none.
 */
#include "http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <new>
#include <vector>

namespace velta::http {
namespace {

// The 24 bytes a client sends first on an HTTP/2 connection.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The library's own flood limits, named so that they are set on purpose.
constexpr size_t kMaxOutboundAck = 1000;    // queued SETTINGS and PING acknowledgements
constexpr size_t kMaxSettingsEntries = 32;  // per SETTINGS frame
// At kResetRate a bucket emptied in one burst takes about 30 seconds to fill again (1000 / 33).
constexpr uint64_t kResetBurst = 1000;      // incoming RST_STREAM, token bucket
constexpr uint64_t kResetRate = 33;         // tokens per second
constexpr size_t kMaxContinuations = 8;     // per header block
// Added to name and value for each field when on_header() measures a head.
constexpr size_t kFieldOverhead = 32;       // RFC 9113 §6.5.2

// Our own flood bounds, each counted per connection over one second; past one
// the connection gets GOAWAY(ENHANCE_YOUR_CALM) and is closed. Browsers send a
// few SETTINGS and PING frames per connection, cancel a few streams on a seek
// and at most all of their concurrent streams when a page is left; attacks run
// at thousands a second.
constexpr auto kFloodWindow = std::chrono::seconds(1);
// Streams the client resets while their answer is still going out: twice the
// stream limit, so that leaving a page twice in a second stays below it.
constexpr uint32_t kMaxEarlyResets = 200;
// SETTINGS and PING frames from a client that reads their acknowledgements
// (one that does not is stopped by kMaxOutboundAck).
constexpr uint32_t kMaxControlFrames = 100;
// DATA frames with neither payload nor END_STREAM, HEADERS and CONTINUATION
// frames with no header block: they carry nothing, only work.
constexpr uint32_t kMaxEmptyFrames = 100;
// Request body bytes still let in, and dropped, after the answer has gone out
// (an early 413 or refusal): some clients report the reset that ends the
// body instead of the answer. More is refused with RST_STREAM(NO_ERROR).
constexpr uint64_t kDrainLimit = 64 * 1024;
// Also the floor of the queue target in room(), and the free space at which send_data() wakes a
// producer.
constexpr size_t kFrame = 16 * 1024;  // the default largest frame payload

std::string_view view(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Calls `f` with each element of a comma-separated list, white space trimmed.
template <class F>
void each_element(std::string_view list, F f) {
    while (!list.empty()) {
        // Without a comma `comma` is npos: substr() then takes the whole rest, and the check below
        // ends the loop.
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        // Empty elements are skipped, so "a, ,b" yields "a" and "b".
        if (!item.empty())
            f(item);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
}

// Base64url (RFC 4648 §5) with or without padding; nothing for other text.
std::optional<std::string> base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // Four characters carry three bytes. One left over holds 6 bits, too few for a byte, so no
    // valid text has that length.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        // "AAMA" has the values 0, 0, 12, 0 and gives the bytes 00 03 00: each time 8 bits or more
        // are held, the top 8 go out. Older bits shifted out of `acc` do no harm, since at most
        // the low 12 still count. Bits left at the end are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// Request targets hold no white space or controls, as on HTTP/1.1.
bool is_target_text(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below
        // without this cast.
        auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7f;
    });
}

// Fields HTTP/2 forbids in answers (RFC 9113 §8.2.2).
bool connection_specific(std::string_view name) {
    for (std::string_view f :
         {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
        if (iequals(name, f))
            return true;
    return false;
}

// respond() leaves out a field that fails this. CR, LF and NUL are not allowed in HTTP/2 field
// values and would break the message if it were passed on as HTTP/1.1 text.
bool valid_answer_field(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar))
        return false;
    return std::none_of(value.begin(), value.end(),
                        [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; });
}

std::optional<uint64_t> digits_value(std::string_view text) {
    // Nineteen digits fit in 64 bits even when all are 9, so the loop below cannot overflow.
    // Longer text counts as no number, whatever its value.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Borrows both strings: they must stay in place until the submit call returns. The library's
// struct wants non-const pointers but does not write through them, and with no NO_COPY flag it
// makes its own copy during submit.
nghttp2_nv field(const std::string& name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// All that is known of one stream, from the start of its request head until the library closes it.
// The request side is filled by the receive callbacks, the answer side by respond(), push_body()
// and end_body() and emptied by send_data().
struct Http2Session::Stream {
    // The head as it comes in; handed over once complete.
    Request request;
    // Kept apart from the header fields until head_complete() can compare it with Host.
    std::string authority;
    // Size of the head so far, kFieldOverhead per field included.
    size_t header_bytes = 0;
    size_t hosts = 0;
    bool has_path = false;
    bool head_too_large = false;
    // Set once the request went to on_request(); body bytes that come without it are dropped.
    bool delivered = false;
    // Nothing when the field is absent or digits_value() refuses it.
    std::optional<uint64_t> content_length;

    // The request body, held up to `body_cap` bytes until taken.
    std::string body;
    // What on_request() returned; take_body() applies the handler's own limit on top.
    size_t body_cap = 0;
    bool body_ended = false;
    bool body_over = false;   // over a limit: what comes is thrown away
    bool body_taken = false;  // handed over, or the answer needs none
    // Counts dropped bytes too, since `drain_until` is measured against it.
    uint64_t body_received = 0;
    bool draining = false;     // answered; what still comes is dropped
    uint64_t drain_until = 0;  // up to this many body bytes in all

    // The answer's bytes, queued until framed.
    std::deque<std::string> out;
    // With `out_bytes` this describes the queue: `out_bytes` is the size of all pieces less
    // `out_front`, and must change with them.
    size_t out_front = 0;  // bytes of out.front() already framed
    size_t out_bytes = 0;
    bool out_ended = false;
    bool deferred = false;  // the library waits for resume_data
    // A stream gets one answer; respond() refuses a second.
    bool answered = false;

    // Moves `n` queued bytes to the end of `into`; a piece used up is kept
    // in `spare`.
    void take_out(std::string& into, size_t n, std::string& spare) {
        // `n` must not exceed `out_bytes`, which send_data() checks first; otherwise the loop
        // would run off an empty queue. With pieces of 10000 and 20000 bytes and n = 16384, the
        // first piece goes whole and becomes `spare`, 6384 bytes come from the second, and 13616
        // stay queued.
        out_bytes -= n;
        while (n > 0) {
            std::string& piece = out.front();
            const size_t step = std::min(n, piece.size() - out_front);
            into.append(piece, out_front, step);
            out_front += step;
            n -= step;
            if (out_front == piece.size()) {
                spare = std::move(piece);
                out.pop_front();
                out_front = 0;
            }
        }
    }
};

// The library's callbacks; `user_data` is the session.
struct Http2Session::Callbacks {
    static Http2Session& self(void* user) { return *static_cast<Http2Session*>(user); }

    // Runs on a frame's header, before its payload is handled, so a flood is stopped before it
    // causes more work. The totals in `counters_` only record; the one-second windows decide.
    static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
        Http2Session& s = self(user);
        Http2FloodCounters& c = s.counters_;
        const auto now = std::chrono::steady_clock::now();
        bool flood = false;
        switch (hd->type) {
            case NGHTTP2_HEADERS:
            case NGHTTP2_CONTINUATION:
                // Stays set from here until the head is complete or refused, or another type of
                // frame begins. The connection puts a deadline on it, which ends a client that
                // sends its head too slowly.
                s.header_block_ = true;
                if (hd->length == 0) {
                    ++c.empty_data;
                    flood = s.empty_.over(now, kMaxEmptyFrames);
                }
                break;
            case NGHTTP2_SETTINGS:
                ++c.settings;
                s.header_block_ = false;
                // SETTINGS and PING share one window: 60 of one and 41 of the other within a
                // second go over the limit of 100.
                flood = s.control_.over(now, kMaxControlFrames);
                break;
            case NGHTTP2_PING:
                ++c.pings;
                s.header_block_ = false;
                flood = s.control_.over(now, kMaxControlFrames);
                break;
            case NGHTTP2_RST_STREAM:
                ++c.resets;
                s.header_block_ = false;
                // A stream still known here has not finished its answer.
                if (s.find(hd->stream_id))
                    flood = s.early_resets_.over(now, kMaxEarlyResets);
                break;
            case NGHTTP2_DATA:
                if (hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0) {
                    ++c.empty_data;
                    flood = s.empty_.over(now, kMaxEmptyFrames);
                }
                s.header_block_ = false;
                break;
            default:
                s.header_block_ = false;
        }
        if (!flood)
            return 0;
        // The GOAWAY is queued and everything after it ignored; the failure
        // ends receive() so that the connection sends it and closes.
        nghttp2_session_terminate_session(s.session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Http2Session& s = self(user);
        // Trailers also arrive as HEADERS, under another category. They belong to a stream that is
        // already known and must not count as a new one.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            s.streams_.emplace(frame->hd.stream_id, std::make_unique<Stream>());
            ++s.counters_.streams;
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user) {
        Http2Session& s = self(user);
        // Trailer fields are not kept.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        Stream* st = s.find(frame->hd.stream_id);
        if (!st || st->head_too_large)
            return 0;
        // "host: example.com" counts 4 + 11 + 32 = 47 bytes.
        st->header_bytes += namelen + valuelen + kFieldOverhead;
        if (st->header_bytes > s.settings_.header_list_limit) {
            st->head_too_large = true;
            // Frees the fields gathered so far. The rest of the head is skipped, and
            // head_complete() answers 431 once it ends, since the library must still decode the
            // whole block to keep its header compression state in step.
            st->request = Request();
            return 0;
        }
        const std::string_view n = view(name, namelen);
        const std::string_view v = view(value, valuelen);
        Request& r = st->request;
        // The library has checked the pseudo-fields (one each, before the
        // others), lower-case names and connection-specific fields.
        if (n.starts_with(':')) {
            // Other pseudo-fields, such as ":scheme", are dropped here and do not reach the
            // handlers.
            if (n == ":method") {
                r.method = v;
            } else if (n == ":path") {
                r.target = v;
                st->has_path = true;
            } else if (n == ":authority") {
                st->authority = v;
            }
            return 0;
        }
        // A plain comparison is enough because the names are lower-case. Repeated Host fields are
        // only counted here; head_complete() refuses them.
        if (n == "host")
            ++st->hosts;
        else if (n == "content-length")
            st->content_length = digits_value(v);
        r.headers.add(n, v);
        return 0;
    }

    // Called once a frame is complete; for HEADERS that means after the last CONTINUATION, so the
    // head can be judged as a whole.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Http2Session& s = self(user);
        const int32_t id = frame->hd.stream_id;
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        switch (frame->hd.type) {
            case NGHTTP2_SETTINGS:
                // The client's preface ends with a SETTINGS frame, so the first one shows that it
                // is complete.
                s.preface_received_ = true;
                break;
            case NGHTTP2_HEADERS: {
                s.header_block_ = false;
                Stream* st = s.find(id);
                if (!st)
                    break;
                if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                    s.head_complete(id, *st, end_stream);
                } else if (end_stream) {
                    // Trailers ended the request: a reader waiting in take_body() must learn that
                    // no DATA frame with END_STREAM will follow.
                    st->body_ended = true;
                    s.events_.on_stream_event(id);
                }
                break;
            }
            case NGHTTP2_DATA:
                if (Stream* st = s.find(id); st && end_stream) {
                    st->body_ended = true;
                    s.events_.on_stream_event(id);
                }
                break;
            default:
                break;
        }
        return 0;
    }

    // A refused head does not reach on_frame_recv(), so the mark is cleared here too; otherwise
    // the header deadline would go on running.
    static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame, int,
                                     void* user) {
        if (frame->hd.type == NGHTTP2_HEADERS)
            self(user).header_block_ = false;
        return 0;
    }

    // Sorts incoming body bytes into those kept and those dropped. Dropped bytes still return flow
    // control credit, because the library updates the windows itself unless told not to, so one
    // ignored body does not block the other streams.
    static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                                  size_t len, void* user) {
        Http2Session& s = self(user);
        Stream* st = s.find(id);
        if (!st)
            return 0;
        st->body_received += len;
        if (st->draining) {
            if (st->body_received > st->drain_until) {
                // Cleared so that the reset is submitted once: later chunks of this stream end at
                // the `body_taken` check below.
                st->draining = false;
                st->body_taken = true;  // nothing more is looked at
                nghttp2_submit_rst_stream(s.session_.get(), NGHTTP2_FLAG_NONE, id,
                                          NGHTTP2_NO_ERROR);
            }
            return 0;
        }
        // Not delivered means that answer_here() refused the head, so nobody will read the body.
        if (!st->delivered || st->body_over || st->body_taken)
            return 0;
        if (st->body.size() + len > st->body_cap) {
            st->body_over = true;
            // swap() gives the memory back at once, which clear() need not do.
            std::string().swap(st->body);
        } else {
            st->body.append(view(data, len));
        }
        // Sent for a body over its cap as well, so that a waiting reader can answer 413 without
        // waiting for the end.
        s.events_.on_stream_event(id);
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        const auto type = frame->hd.type;
        const int32_t id = frame->hd.stream_id;
        if ((type == NGHTTP2_HEADERS || type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
            nghttp2_session_get_stream_remote_close(session, id) == 0) {
            // The answer is out and the request body is not: a small rest is
            // let in and dropped (the connection bounds how long it may
            // take), a larger one refused.
            Http2Session& s = self(user);
            Stream* st = s.find(id);
            // With 40000 bytes received, a declared length of 100000 lies within 40000 + 65536 and
            // is drained, while 200000 is reset at once. An undeclared length gets the benefit of
            // the doubt, and on_data_chunk_recv() cuts it off at `drain_until`.
            if (st &&
                (!st->content_length || *st->content_length <= st->body_received + kDrainLimit)) {
                st->draining = true;
                st->drain_until = st->body_received + kDrainLimit;
                std::string().swap(st->body);
                s.events_.on_stream_event(id);
            } else {
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
            }
        }
        return 0;
    }

    // Pointers to the Stream are invalid after this. It is erased before the event so that the
    // task it wakes finds the stream gone.
    static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
        Http2Session& s = self(user);
        if (s.streams_.erase(id) != 0)
            s.events_.on_stream_event(id);
        return 0;
    }

    static ssize_t send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
        Http2Session& s = self(user);
        // `out_` is set only while send() runs. The limit is checked before appending, so the
        // buffer may pass it by the last piece; WOULDBLOCK makes the library keep the rest for the
        // next send().
        if (!s.out_ || s.out_->size() >= s.out_limit_)
            return NGHTTP2_ERR_WOULDBLOCK;
        s.out_->append(view(data, length));
        return static_cast<ssize_t>(length);
    }

    // Frames a DATA frame straight from the stream's queue (NO_COPY).
    static int send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                         size_t length, nghttp2_data_source*, void* user) {
        Http2Session& s = self(user);
        // Must come before any byte is taken from the queue: after WOULDBLOCK the library calls
        // again for the same frame.
        if (!s.out_ || s.out_->size() >= s.out_limit_)
            return NGHTTP2_ERR_WOULDBLOCK;
        const int32_t id = frame->hd.stream_id;
        Stream* st = s.find(id);
        // This error makes the library reset the one stream; the connection goes on.
        if (!st || st->out_bytes < length)
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        std::string& out = *s.out_;
        // The library has prepared the 9-byte frame header; with NO_COPY the payload and padding
        // are left to this function.
        out.append(view(framehd, 9));
        // `padlen` includes the length byte itself: 10 writes a byte of value 9, the payload, then
        // 9 zeros, and 1 writes only a zero byte before the payload.
        const size_t padlen = frame->data.padlen;
        if (padlen > 0)
            out.push_back(static_cast<char>(padlen - 1));
        st->take_out(out, length, s.spare_);
        s.answer_framed_ += length;
        if (padlen > 1)
            out.append(padlen - 1, '\0');
        // Producers wait until a whole frame fits, so waking them for less would only send them
        // back to waiting.
        if (!st->out_ended && s.room(id) >= kFrame)
            s.events_.on_stream_event(id);
        return 0;
    }

    // Tells the library how much the next DATA frame may carry without handing over any bytes:
    // NO_COPY makes it call send_data() with this length. With 40000 bytes queued, an ended body
    // and a `length` of 16384 each time, the frames carry 16384, 16384 and 7232 bytes, and only
    // the last gets EOF.
    static ssize_t read_data(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* user) {
        Http2Session& s = self(user);
        Stream* st = s.find(id);
        if (!st)
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (st->out_bytes == 0) {
            if (st->out_ended) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            // The library does not ask again for this stream until nghttp2_session_resume_data();
            // push_body() and end_body() see the flag and call it.
            st->deferred = true;
            s.events_.on_stream_event(id);
            return NGHTTP2_ERR_DEFERRED;
        }
        const size_t n = std::min(length, st->out_bytes);
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (n == st->out_bytes && st->out_ended)
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

void Http2Session::SessionFree::operator()(nghttp2_session* s) const {
    nghttp2_session_del(s);
}

// Compares only as many bytes as both sides have. "GET" is `other` at once, "PRI" is `undecided`
// until more bytes come, and so is empty input.
Preface match_preface(std::string_view first_bytes) {
    const size_t n = std::min(first_bytes.size(), kPreface.size());
    if (first_bytes.substr(0, n) != kPreface.substr(0, n))
        return Preface::other;
    return n == kPreface.size() ? Preface::http2 : Preface::undecided;
}

// Returns the settings text only if Upgrade names h2c, Connection lists both options, and there is
// exactly one HTTP2-Settings field. The view points into `headers` and must be used before they
// change.
std::optional<std::string_view> h2c_upgrade_settings(const Headers& headers) {
    bool h2c = false, upgrade_option = false, settings_option = false;
    size_t settings_fields = 0;
    std::string_view settings;
    for (const auto& f : headers) {
        if (iequals(f.name, "upgrade")) {
            // The `||` keeps an earlier match, since the tokens may be spread over several fields
            // of the same name.
            each_element(f.value, [&](std::string_view p) { h2c = h2c || iequals(p, "h2c"); });
        } else if (iequals(f.name, "connection")) {
            each_element(f.value, [&](std::string_view o) {
                upgrade_option = upgrade_option || iequals(o, "upgrade");
                settings_option = settings_option || iequals(o, "http2-settings");
            });
        } else if (iequals(f.name, "http2-settings")) {
            ++settings_fields;
            settings = f.value;
        }
    }
    if (!h2c || !upgrade_option || !settings_option || settings_fields != 1)
        return std::nullopt;
    return settings;
}

// Sets up the library's session and queues the server's SETTINGS, which must be the first frame it
// sends. Nothing goes out before send() is called.
Http2Session::Http2Session(Http2Events& events, Http2Settings settings)
    : events_(events), settings_(settings) {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    nghttp2_session_callbacks_new(&raw_callbacks);
    // Needed only during construction: the library copies the callbacks, and likewise the options
    // below, into the session.
    std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks(
        raw_callbacks, nghttp2_session_callbacks_del);
    nghttp2_session_callbacks* cb = callbacks.get();
    nghttp2_session_callbacks_set_send_callback(cb, Callbacks::send);
    nghttp2_session_callbacks_set_send_data_callback(cb, Callbacks::send_data);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, Callbacks::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb,
                                                                 Callbacks::on_invalid_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, Callbacks::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::on_stream_close);

    nghttp2_option* raw_option = nullptr;
    nghttp2_option_new(&raw_option);
    std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> option(raw_option,
                                                                      nghttp2_option_del);
    nghttp2_option* opt = option.get();
    // No priority tree is kept for closed streams: no answer depends on one.
    nghttp2_option_set_no_closed_streams(opt, 1);
    nghttp2_option_set_max_outbound_ack(opt, kMaxOutboundAck);
    nghttp2_option_set_max_settings(opt, kMaxSettingsEntries);
    nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
    nghttp2_option_set_max_continuations(opt, kMaxContinuations);

    nghttp2_session* raw = nullptr;
    // `this` becomes the callbacks' `user_data`, so the object must stay at this address as long
    // as the session lives.
    if (!cb || !opt || nghttp2_session_server_new2(&raw, cb, this, opt) != 0)
        throw std::bad_alloc();
    session_.reset(raw);
    // The header list size is only advice to the client, so on_header() enforces it as well. The
    // window size applies to each stream, not to the connection.
    const std::array<nghttp2_settings_entry, 3> entries{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.header_list_limit},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_window},
    }};
    if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, entries.data(), entries.size()) != 0)
        throw std::bad_alloc();
}

Http2Session::~Http2Session() = default;

Http2Session::Stream* Http2Session::find(int32_t stream) {
    auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : it->second.get();
}

const Http2Session::Stream* Http2Session::find(int32_t stream) const {
    auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : it->second.get();
}

// Takes over a request read as HTTP/1.1 as stream 1, whose request side is already closed. False
// means that the settings were unusable, and the caller then refuses the upgrade.
bool Http2Session::upgrade(std::string_view settings, Request request) {
    auto payload = base64url_decode(settings);
    if (!payload)
        return false;
    // Fields that were for the HTTP/1.1 hop only.
    std::vector<std::string> listed;
    for (const auto& f : request.headers)
        if (iequals(f.name, "connection"))
            each_element(f.value, [&](std::string_view o) { listed.emplace_back(o); });
    // Erased in a second pass: erasing during the loop above would change the headers it walks
    // through, and the names are copies because the Connection field they came from may go too.
    for (const auto& name : listed)
        request.headers.erase(name);
    for (std::string_view name : {"connection", "keep-alive", "proxy-connection", "upgrade",
                                  "http2-settings", "transfer-encoding", "te"})
        request.headers.erase(name);
    const bool head = request.is_head();
    if (nghttp2_session_upgrade2(session_.get(), reinterpret_cast<const uint8_t*>(payload->data()),
                                 payload->size(), head ? 1 : 0, nullptr) != 0)
        return false;
    // The settings of the upgrade stand in for the SETTINGS frame; the
    // client's preface is still due.
    preface_received_ = false;
    // Stream 1 had no HEADERS frame, so on_begin_headers() did not create its entry. It starts out
    // delivered and ended because the body is already in `request`; body_pending() is then false
    // and no reader replaces it.
    auto stream = std::make_unique<Stream>();
    stream->delivered = true;
    stream->body_ended = true;
    Stream& s = *streams_.emplace(1, std::move(stream)).first->second;
    ++counters_.streams;
    request.version = 20;
    s.body_cap = events_.on_request(1, std::move(request));
    return true;
}

void Http2Session::head_complete(int32_t stream_id, Stream& s, bool end_stream) {
    // Comes first because the request was emptied when the head grew too large; the checks below
    // would find no path and answer 400 instead.
    if (s.head_too_large)
        return answer_here(stream_id, 431);
    Request& r = s.request;
    // Origin form only: no "*", no CONNECT authority (RFC 9113 §8.3.1).
    if (!s.has_path || r.target.empty() || r.target.front() != '/' || !is_target_text(r.target))
        return answer_here(stream_id, 400);
    if (s.hosts > 1)
        return answer_here(stream_id, 400);
    // on_header() added the counted Host to the headers, so get() finds one here.
    if (s.hosts == 1) {
        // A Host that names another authority than :authority is malformed.
        if (!s.authority.empty() && !iequals(*r.headers.get("host"), s.authority))
            return answer_here(stream_id, 400);
    } else if (!s.authority.empty()) {
        // Handlers find the authority under "host", whichever way the client sent it.
        r.headers.add("host", s.authority);
    }
    // Splits at the first "?": "/a?x=1?y" gives the path "/a" and the query "x=1?y". Without one,
    // substr() with npos keeps the whole target as the path.
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    r.version = 20;
    s.body_ended = end_stream;
    s.delivered = true;
    // The request is moved away here; from now on the Stream keeps only the state of the body and
    // the answer.
    s.body_cap = events_.on_request(stream_id, std::move(r));
}

// Answers a refused head without involving a handler. Setting all three flags keeps respond() and
// push_body() from adding to the answer and drops any body that comes.
void Http2Session::answer_here(int32_t stream, unsigned status) {
    Stream* s = find(stream);
    if (!s)
        return;
    s->answered = true;
    s->out_ended = true;
    s->body_taken = true;
    // Named strings because field() only points at them; temporaries would be gone before the
    // submit call.
    const std::string status_name = ":status", status_text = std::to_string(status);
    const std::string length_name = "content-length", zero = "0";
    const std::array<nghttp2_nv, 2> nva{field(status_name, status_text), field(length_name, zero)};
    // Without a data provider the HEADERS frame itself carries END_STREAM.
    nghttp2_submit_response(session_.get(), stream, nva.data(), nva.size(), nullptr);
}

// The receive callbacks, and the events they raise, run inside this call. An event handler must
// therefore not call receive() or send(), which the library forbids within callbacks. False means
// the connection has failed, though a GOAWAY may still be queued for send().
bool Http2Session::receive(std::string_view bytes) {
    const auto rv = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return rv >= 0;
}

// Appends frames to `out` until nothing is ready or it holds `limit` bytes; what it already held
// counts too. Stopping at the limit is no failure, so an unchanged `out` with true means that
// there was nothing to send.
bool Http2Session::send(std::string& out, size_t limit) {
    out_ = &out;
    out_limit_ = limit;
    const int rv = nghttp2_session_send(session_.get());
    out_ = nullptr;
    return rv == 0;
}

// When this and want_write() are both false, the session is over and the connection can close.
bool Http2Session::want_read() {
    return nghttp2_session_want_read(session_.get()) != 0;
}

bool Http2Session::want_write() {
    return nghttp2_session_want_write(session_.get()) != 0;
}

void Http2Session::shutdown() {
    nghttp2_session* s = session_.get();
    // Names the last stream already processed: those up to it are finished, and the client knows
    // that later ones were not handled and can be sent again on a new connection.
    nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

// Hands over the body only when it is whole; until then the caller waits for on_stream_event() and
// asks again.
Http2Session::BodyState Http2Session::take_body(int32_t stream, size_t limit, std::string& into) {
    Stream* s = find(stream);
    if (!s)
        return BodyState::gone;
    // Checked before the end of the body: a declared length of 5000000 against a limit of 1000000
    // is refused before the bytes arrive. Setting `body_over` makes the callback drop what still
    // comes.
    if (s->body_over || (s->content_length && *s->content_length > limit) ||
        s->body.size() > limit) {
        s->body_over = true;
        std::string().swap(s->body);
        return BodyState::too_large;
    }
    if (!s->body_ended)
        return BodyState::waiting;
    into = std::move(s->body);
    s->body.clear();
    // A second reader is not offered the body again, as body_pending() is false from here.
    s->body_taken = true;
    return BodyState::complete;
}

// Submits the answer's head, once per stream. False means there is no such stream, it has been
// answered, or the library refused, and the caller must not send a body.
bool Http2Session::respond(int32_t stream, unsigned status, const Headers& headers, bool has_body) {
    Stream* s = find(stream);
    if (!s || s->answered)
        return false;
    s->answered = true;
    if (!has_body)
        s->out_ended = true;
    // Names and values live here until the library has copied them.
    std::vector<std::string> text;
    // Names and values alternate: even entries are names, the next ones their values. The size is
    // an upper bound, since fields may be skipped.
    text.reserve(2 + 2 * headers.fields().size());
    text.push_back(":status");
    text.push_back(std::to_string(status));
    for (const auto& f : headers) {
        // A field that cannot go out is left out, and the rest of the answer is still sent.
        if (!valid_answer_field(f.name, f.value) || connection_specific(f.name))
            continue;
        // HTTP/2 requires lower-case names, while handlers add them as "Content-Type".
        std::string name = f.name;
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        text.push_back(std::move(name));
        text.push_back(f.value);
    }
    // Built only once `text` is complete: the entries point into its strings, and a short string's
    // bytes move when the vector grows.
    std::vector<nghttp2_nv> nva;
    nva.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        nva.push_back(field(text[i], text[i + 1]));
    // The source stays empty because read_data() finds the queue by stream id. With a body still
    // to come it defers, so the head can go out before the first piece exists.
    nghttp2_data_provider provider{};
    provider.read_callback = Callbacks::read_data;
    return nghttp2_submit_response(session_.get(), stream, nva.data(), nva.size(),
                                   has_body ? &provider : nullptr) == 0;
}

void Http2Session::push_body(int32_t stream, std::string piece) {
    Stream* s = find(stream);
    // Pieces after end_body() or for a closed stream are dropped silently; callers learn of a
    // closed stream through alive() or room().
    if (!s || s->out_ended || piece.empty())
        return;
    s->out_bytes += piece.size();
    s->out.push_back(std::move(piece));
    // Resuming is valid only for a stream whose data was deferred; otherwise the library will ask
    // on its own.
    if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(session_.get(), stream);
    }
}

void Http2Session::end_body(int32_t stream) {
    Stream* s = find(stream);
    if (!s || s->out_ended)
        return;
    // Bytes already queued still go out first. If none are left, the resumed read_data() ends the
    // stream with an empty frame.
    s->out_ended = true;
    if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(session_.get(), stream);
    }
}

// Hands out the piece send_data() used up last, old bytes included: the caller must set the size
// and overwrite the content.
std::string Http2Session::reuse_buffer() {
    return std::move(spare_);
}

bool Http2Session::request_open(int32_t stream) const {
    const Stream* s = find(stream);
    return s && !s->body_ended;
}

bool Http2Session::body_pending(int32_t stream) const {
    const Stream* s = find(stream);
    // True for an oversized body as well, so that the reader still runs and can report 413. A
    // request that ended without a body needs no reader.
    return s && !s->body_taken && (!s->body_ended || !s->body.empty() || s->body_over);
}

// How many more answer bytes are worth queueing: enough to fill what the client accepts now,
// within one frame and `answer_queue`. With a window of 50000 and 20000 bytes queued, 30000 remain
// if `answer_queue` allows it. At a closed window the target is still 16384, so a frame is ready
// when it opens.
size_t Http2Session::room(int32_t stream) {
    const Stream* s = find(stream);
    if (!s)
        return 0;
    nghttp2_session* session = session_.get();
    const int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(session, stream),
                                    nghttp2_session_get_remote_window_size(session));
    // max() keeps a negative window from becoming a huge size_t. `answer_queue` must be at least
    // kFrame, as clamp() requires ordered bounds.
    const size_t target =
        std::clamp(static_cast<size_t>(std::max(window, 0)), kFrame, settings_.answer_queue);
    return target > s->out_bytes ? target - s->out_bytes : 0;
}

// Counts one event and tells whether it goes over the limit: with 100, the hundredth in a window
// passes and the next one does not. A window begins with the first event after the last one ran
// out.
bool Http2Session::FloodWindow::over(std::chrono::steady_clock::time_point now, uint32_t limit) {
    if (now - start >= kFloodWindow) {
        start = now;
        count = 0;
    }
    return ++count > limit;
}

// True if queued bytes are held back by a closed window. A stream whose producer has nothing to
// send has `out_bytes` 0 and does not count, so a long poll does not run into the write limit.
bool Http2Session::answer_stalled() {
    nghttp2_session* session = session_.get();
    const bool connection_shut = nghttp2_session_get_remote_window_size(session) <= 0;
    for (const auto& [id, s] : streams_)
        if (s->out_bytes > 0 &&
            (connection_shut || nghttp2_session_get_stream_remote_window_size(session, id) <= 0))
            return true;
    return false;
}

void Http2Session::reset(int32_t stream, uint32_t error_code) {
    // Only queues the frame. The Stream stays until the library has sent it and calls
    // on_stream_close(), which wakes the stream's task.
    if (alive(stream))
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream, error_code);
}

}  // namespace velta::http
