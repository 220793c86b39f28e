#include "http2_connection.hpp"

#include "http2_session.hpp"
#include "log.hpp"
#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velta::http {
namespace {

constexpr size_t kReadStep = 16 * 1024;
constexpr size_t kWriteBatch = 256 * 1024;  // framed output per write
constexpr size_t kFileChunk = 128 * 1024;   // the largest pread of a file body
constexpr size_t kFrame = 16 * 1024;        // the least room worth filling
constexpr Clock::time_point kNever = Clock::time_point::max();
// After a connection error, how long what the client still sends is read and
// dropped before the close: closing with unread bytes would reset the
// connection and could throw away the GOAWAY before the client reads it.
constexpr auto kLinger = std::chrono::seconds(1);

constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
constexpr std::string_view kBadUpgrade =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// `piece` filled from `fd` at `offset`: shorter only at the end of the file,
// empty on an error.
std::string read_piece(int fd, uint64_t offset, std::string piece) {
    const size_t n = piece.size();
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, piece.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    piece.resize(got);
    return piece;
}

// Wakes one coroutine of the strand; a notify that comes before the wait is
// kept for it.
class Wake {
  public:
    explicit Wake(const asio::any_io_executor& ex) : timer_(ex) {}
    void notify() {
        pending_ = true;
        timer_.cancel();
    }
    Task<void> wait() {
        if (!pending_) {
            timer_.expires_at(kNever);
            co_await timer_.async_wait(tuple_awaitable);
        }
        pending_ = false;
    }

  private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection>, Http2Events {
  public:
    Http2Connection(std::shared_ptr<Conn> c, const Router& router, const ServerOptions& options,
                    const std::atomic<bool>& stopping)
        : c_(std::move(c)),
          router_(router),
          options_(options),
          stopping_(stopping),
          settings_(session_settings(options)),
          session_(*this, settings_),
          write_wake_(c_->sock.get_executor()),
          settle_wake_(c_->sock.get_executor()) {}

    Task<void> run(std::string received, std::optional<Http2Upgrade> upgrade);

  private:
    static Http2Settings session_settings(const ServerOptions& options) {
        Http2Settings s;
        s.header_list_limit = static_cast<uint32_t>(options.header_limit);
        return s;
    }

    size_t on_request(int32_t stream, Request request) override;
    void on_stream_event(int32_t stream) override;

    void feed(std::string_view bytes);
    // Frames may be ready: written at once while the socket takes them, by
    // the writer otherwise.
    void kick();
    void start_arrived();
    void handler_done();
    void shutdown();
    // Sets the connection's deadline from what it waits for, and marks it
    // idle for the accept loop while no stream is open.
    void refresh();

    Task<void> writer();
    // Sends FIN, then reads and drops until the client closes or kLinger
    // passes.
    Task<void> linger();
    Task<bool> write_out(std::string_view data);

    Task<void> stream_task(int32_t stream, Request req);
    Task<std::optional<Response>> read_body(int32_t stream, Request& req, size_t limit);
    Task<void> answer(int32_t stream, const Request& req, Response& res);
    Task<void> send_file(int32_t stream, const FileBody& file);
    Task<void> send_stream(int32_t stream, const Request& req, StreamBody& body);
    // Until the stream's task has something to look at; false when `until`
    // passed first.
    Task<bool> wait_stream(int32_t stream, Clock::time_point until = kNever);
    // Until the stream's answer queue has room for a frame at least; false
    // when the stream is gone.
    Task<bool> wait_for_room(int32_t stream);

    std::shared_ptr<Conn> c_;
    const Router& router_;
    const ServerOptions& options_;
    const std::atomic<bool>& stopping_;
    const Http2Settings settings_;
    Http2Session session_;
    Wake write_wake_;   // the writer: there may be frames to send
    Wake settle_wake_;  // run(): the writer or a handler ended
    std::vector<std::pair<int32_t, Request>> arrived_;
    std::unordered_map<int32_t, asio::steady_timer*> waiting_;  // a stream's task waits
    // Handlers still running, streams the client has reset included: past
    // twice the stream limit new streams are refused.
    size_t handlers_ = 0;
    bool writer_done_ = false;
    bool writing_ = false;
    bool failed_ = false;
    bool goaway_ = false;
    bool marked_idle_ = false;
    // Framed bytes not yet written. While the writer waits for the socket
    // (`writer_active_`) only it touches them.
    std::string out_;
    bool writer_active_ = false;
    bool batching_ = false;  // feed() is at work: one send for the whole read
    Clock::time_point preface_until_ = kNever;
    Clock::time_point header_until_ = kNever;
    Clock::time_point idle_until_ = kNever;
    Clock::time_point write_until_ = kNever;
    // An answer held back by flow control may wait this long for the client
    // to open its window by a frame's worth.
    Clock::time_point stall_until_ = kNever;
    uint64_t stall_mark_ = 0;  // answer bytes framed when the wait began
    Clock::time_point linger_until_ = kNever;
};

Task<void> Http2Connection::run(std::string received, std::optional<Http2Upgrade> upgrade) {
    auto self = shared_from_this();
    Conn& c = *c_;
    c.waiting = false;
    std::weak_ptr<Http2Connection> weak = self;
    c.on_shutdown = [weak] {
        if (auto conn = weak.lock())
            conn->shutdown();
    };
    struct Unhook {
        Conn& conn;
        ~Unhook() { conn.on_shutdown = nullptr; }
    } unhook{c};
    // The client's preface is due within the header limit: from the accept, or
    // from the upgrade.
    preface_until_ = upgrade ? Clock::now() + options_.header_timeout : c.deadline;
    if (upgrade) {
        if (!session_.upgrade(upgrade->settings, std::move(upgrade->request))) {
            co_await write_out(kBadUpgrade);
            co_return;
        }
        out_ = kSwitching;
    }
    auto on_writer_end = [self](std::exception_ptr) {
        self->writer_done_ = true;
        self->settle_wake_.notify();
    };
    asio::co_spawn(c.sock.get_executor(), writer(), std::move(on_writer_end));
    if (stopping_.load())
        shutdown();
    feed(received);

    std::vector<char> buffer(kReadStep);
    while (!c.closed && !failed_ && session_.want_read()) {
        auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(buffer), tuple_awaitable);
        marked_idle_ = false;
        if (!c.mark_busy() || ec)
            break;  // claimed while idle, or the client is gone
        feed({buffer.data(), n});
    }
    if (!failed_ && session_.want_read())
        c.close();  // the client left; nothing more can be sent
    write_wake_.notify();
    while (!writer_done_)
        co_await settle_wake_.wait();
    if (failed_ && !c.closed)
        co_await linger();
    c.close();
    for (auto& [stream, timer] : waiting_)
        timer->cancel();
    while (handlers_ > 0)
        co_await settle_wake_.wait();
}

size_t Http2Connection::on_request(int32_t stream, Request request) {
    request.peer_ip = c_->peer_ip;
    request.peer_port = c_->peer_port;
    const size_t cap = router_.body_limit(request.path);
    arrived_.emplace_back(stream, std::move(request));
    return cap;
}

void Http2Connection::on_stream_event(int32_t stream) {
    if (auto it = waiting_.find(stream); it != waiting_.end())
        it->second->cancel();
}

void Http2Connection::feed(std::string_view bytes) {
    batching_ = true;
    if (!bytes.empty() && !session_.receive(bytes))
        failed_ = true;
    start_arrived();
    batching_ = false;
    kick();
    refresh();
}

void Http2Connection::kick() {
    if (batching_)
        return;
    if (writer_active_ || c_->closed) {
        write_wake_.notify();
        return;
    }
    while (true) {
        if (!session_.send(out_, kWriteBatch))
            failed_ = true;
        if (out_.empty())
            break;
        boost::system::error_code ec;
        const size_t n = c_->sock.write_some(asio::buffer(out_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            break;
        if (ec) {
            c_->close();
            break;
        }
        out_.erase(0, n);
        if (!out_.empty())
            break;
    }
    // The writer waits for the socket, or ends a session that is over.
    if (!out_.empty() || failed_ || c_->closed || (!session_.want_read() && !session_.want_write()))
        write_wake_.notify();
}

void Http2Connection::start_arrived() {
    // A task may start at once and answer: the list is taken first.
    auto arrived = std::move(arrived_);
    arrived_.clear();
    for (auto& [stream, req] : arrived) {
        if (handlers_ >= 2 * size_t{settings_.max_concurrent_streams}) {
            session_.reset(stream, kHttp2RefusedStream);
            continue;
        }
        ++handlers_;
        auto on_end = [self = shared_from_this()](std::exception_ptr) { self->handler_done(); };
        asio::co_spawn(c_->sock.get_executor(), stream_task(stream, std::move(req)),
                       std::move(on_end));
    }
}

void Http2Connection::handler_done() {
    --handlers_;
    refresh();
    settle_wake_.notify();
}

void Http2Connection::shutdown() {
    if (goaway_)
        return;
    goaway_ = true;
    session_.shutdown();
    kick();
}

void Http2Connection::refresh() {
    Conn& c = *c_;
    if (c.closed)
        return;
    const auto now = Clock::now();
    if (session_.preface_received())
        preface_until_ = kNever;
    if (!session_.in_header_block())
        header_until_ = kNever;
    else if (header_until_ == kNever)
        header_until_ = now + options_.header_timeout;
    const bool idle =
        session_.open_streams() == 0 && handlers_ == 0 && !writing_ && !session_.in_header_block();
    if (!idle) {
        idle_until_ = kNever;
    } else {
        if (idle_until_ == kNever)
            idle_until_ = now + options_.idle_timeout;
        if (!marked_idle_ && session_.preface_received()) {
            c.mark_idle();
            marked_idle_ = true;
        }
    }
    if (!session_.answer_stalled()) {
        stall_until_ = kNever;
    } else if (stall_until_ == kNever || session_.answer_framed() - stall_mark_ >= kFrame) {
        stall_until_ = now + options_.write_timeout;
        stall_mark_ = session_.answer_framed();
    }
    const auto until =
        std::min({preface_until_, header_until_, idle_until_, write_until_, stall_until_});
    if (linger_until_ != kNever) {
        c.set_deadline(linger_until_);
        return;
    }
    if (until == kNever)
        c.no_deadline();
    else
        c.set_deadline(until);
}

Task<void> Http2Connection::writer() {
    out_.reserve(kWriteBatch + 32 * 1024);
    while (!c_->closed) {
        if (out_.empty() && !session_.send(out_, kWriteBatch))
            failed_ = true;
        if (out_.empty()) {
            if (failed_ || (!session_.want_read() && !session_.want_write()))
                break;
            co_await write_wake_.wait();
            continue;
        }
        writer_active_ = true;
        const bool ok = co_await write_out(out_);
        writer_active_ = false;
        out_.clear();
        if (!ok)
            break;
    }
    // After a connection error run() lingers: it only needs its read ended.
    boost::system::error_code ec;
    if (failed_)
        c_->sock.cancel(ec);
    else
        c_->close();
}

Task<void> Http2Connection::linger() {
    Conn& c = *c_;
    boost::system::error_code ec;
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    linger_until_ = Clock::now() + kLinger;
    refresh();
    std::vector<char> sink(kReadStep);
    while (!c.closed) {
        auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (rec)
            break;
    }
}

Task<bool> Http2Connection::write_out(std::string_view data) {
    Conn& c = *c_;
    writing_ = true;
    bool ok = true;
    while (!data.empty()) {
        boost::system::error_code ec;
        const size_t n = c.sock.write_some(asio::buffer(data), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // The write limit runs only while the socket takes nothing.
            write_until_ = Clock::now() + options_.write_timeout;
            refresh();
            auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_write, tuple_awaitable);
            if (wec || c.closed) {
                ok = false;
                break;
            }
            continue;
        }
        if (ec) {
            ok = false;
            break;
        }
        data.remove_prefix(n);
    }
    writing_ = false;
    write_until_ = kNever;
    refresh();
    co_return ok;
}

Task<void> Http2Connection::stream_task(int32_t stream, Request req) {
    if (session_.body_pending(stream)) {
        req.read_body = [this, stream](Request& r, size_t limit) {
            return read_body(stream, r, limit);
        };
    }
    Response res;
    try {
        res = co_await router_.handle(req);
    } catch (const std::exception& e) {
        log_error(req.method + " " + req.path + " failed: " + e.what());
        res = Response::json(500, R"({"error":"internal_error"})");
    }
    req.read_body = nullptr;
    co_await answer(stream, req, res);
    // A request body that still comes after the answer is let in for as
    // long as a body may take, then the stream is reset.
    const auto drain_until = Clock::now() + options_.body_timeout;
    while (session_.request_open(stream) && !c_->closed) {
        if (!co_await wait_stream(stream, drain_until)) {
            session_.reset(stream, kHttp2NoError);
            kick();
            break;
        }
    }
    // A file or stream body lasts as long as its stream: what it holds is let
    // go once the last frame is out, or the stream is reset.
    if (!std::holds_alternative<std::string>(res.body))
        while (session_.alive(stream) && !c_->closed)
            co_await wait_stream(stream);
}

Task<std::optional<Response>> Http2Connection::read_body(int32_t stream, Request& req,
                                                         size_t limit) {
    const auto until = Clock::now() + options_.body_timeout;
    while (true) {
        switch (session_.take_body(stream, limit, req.body)) {
            case Http2Session::BodyState::complete:
                co_return std::nullopt;
            case Http2Session::BodyState::too_large:
                co_return Response::empty(413);
            case Http2Session::BodyState::gone:
                co_return Response::empty(400);  // reset: nobody reads this
            case Http2Session::BodyState::waiting:
                break;
        }
        if (c_->closed)
            co_return Response::empty(400);
        if (!co_await wait_stream(stream, until))
            co_return Response::empty(408);
    }
}

Task<void> Http2Connection::answer(int32_t stream, const Request& req, Response& res) {
    Headers& headers = res.headers;
    const bool no_body = bodyless_status(res.status);
    const bool head_only = req.is_head() || no_body;
    if (!headers.contains("date"))
        headers.add("date", http_date());
    // HEAD tells the length the GET would have.
    auto content_length = [&](uint64_t n) {
        if (!no_body)
            headers.add("content-length", std::to_string(n));
    };

    if (auto* text = std::get_if<std::string>(&res.body)) {
        content_length(text->size());
        const bool body = !head_only && !text->empty();
        if (session_.respond(stream, res.status, headers, body) && body) {
            session_.push_body(stream, std::move(*text));
            session_.end_body(stream);
        }
        kick();
        co_return;
    }
    if (auto* file = std::get_if<FileBody>(&res.body)) {
        content_length(file->length);
        const bool body = !head_only && file->length > 0;
        const bool sent = session_.respond(stream, res.status, headers, body);
        kick();
        if (sent && body)
            co_await send_file(stream, *file);
        co_return;
    }
    auto& piecewise = std::get<StreamBody>(res.body);
    if (piecewise.length)
        content_length(*piecewise.length);
    const bool body = !head_only && piecewise.length.value_or(1) > 0;
    const bool sent = session_.respond(stream, res.status, headers, body);
    kick();
    if (sent && body)
        co_await send_stream(stream, req, piecewise);
}

Task<void> Http2Connection::send_file(int32_t stream, const FileBody& file) {
    uint64_t offset = file.offset;
    uint64_t left = file.length;
    while (left > 0) {
        if (!co_await wait_for_room(stream))
            co_return;
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(left, std::min(kFileChunk, session_.room(stream))));
        // A framed piece of the same size is reused as is: no allocation, no
        // clearing.
        std::string buffer = session_.reuse_buffer();
        buffer.resize(n);
        auto read = [fd = file.fd, offset, buffer = std::move(buffer)]() mutable {
            return read_piece(fd->get(), offset, std::move(buffer));
        };
        std::string piece = co_await run_blocking(std::move(read));
        if (piece.empty()) {
            // The file got shorter than promised, or failed to read.
            session_.reset(stream, kHttp2InternalError);
            kick();
            co_return;
        }
        offset += piece.size();
        left -= piece.size();
        session_.push_body(stream, std::move(piece));
        kick();
    }
    session_.end_body(stream);
    kick();
}

Task<void> Http2Connection::send_stream(int32_t stream, const Request& req, StreamBody& body) {
    uint64_t sent = 0;
    auto fail = [&] {
        session_.reset(stream, kHttp2InternalError);
        kick();
    };
    while (true) {
        if (!co_await wait_for_room(stream))
            co_return;
        std::optional<std::string> piece;
        try {
            // The producer may wait for its source (a long poll): other
            // streams go on meanwhile.
            piece = co_await body.next();
        } catch (const std::exception& e) {
            log_error(req.method + " " + req.path + " failed: " + e.what());
            fail();
            co_return;
        }
        if (!piece)
            break;
        if (piece->empty())
            continue;
        if (body.length && sent + piece->size() > *body.length) {
            fail();
            co_return;
        }
        sent += piece->size();
        session_.push_body(stream, std::move(*piece));
        kick();
    }
    if (body.length && sent != *body.length) {
        fail();
        co_return;
    }
    session_.end_body(stream);
    kick();
}

Task<bool> Http2Connection::wait_stream(int32_t stream, Clock::time_point until) {
    asio::steady_timer timer(c_->sock.get_executor(), until);
    waiting_[stream] = &timer;
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    waiting_.erase(stream);
    co_return ec == asio::error::operation_aborted;
}

Task<bool> Http2Connection::wait_for_room(int32_t stream) {
    while (true) {
        if (c_->closed || !session_.alive(stream))
            co_return false;
        if (session_.room(stream) >= kFrame)
            co_return true;
        refresh();  // the wait may be on flow control, which has a limit
        co_await wait_stream(stream);
    }
}

}  // namespace

Task<void> serve_http2(std::shared_ptr<Conn> c, const Router& router, const ServerOptions& options,
                       const std::atomic<bool>& stopping, std::string received,
                       std::optional<Http2Upgrade> upgrade) {
    auto conn = std::make_shared<Http2Connection>(std::move(c), router, options, stopping);
    co_await conn->run(std::move(received), std::move(upgrade));
}

}  // namespace velta::http
