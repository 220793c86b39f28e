#include "http_server.hpp"

#include "log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace velta::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr size_t kSendfileStep = 256 * 1024;
constexpr size_t kReadStep = 8192;
constexpr std::string_view kCrlf = "\r\n";

std::string status_line(unsigned version, unsigned status) {
    std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    line += std::to_string(status);
    line += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    line.append(reason.data(), reason.size());
    line += "\r\n";
    return line;
}

bool valid_field(std::string_view name, std::string_view value) {
    if (name.empty())
        return false;
    for (char ch : name)
        if (ch == ':' || static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f)
            return false;
    for (char ch : value)
        if (ch == '\r' || ch == '\n' || ch == '\0')
            return false;
    return true;
}

std::string to_hex(size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n & 15]);
        n >>= 4;
    } while (n > 0);
    return out;
}

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void set_cork(int fd, bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// RFC 9110 IMF-fixdate, formatted once per second per thread.
std::string_view http_date() {
    thread_local std::time_t last = 0;
    thread_local char text[64] = {0};
    std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        last = now;
    }
    return text;
}

bool bodyless_status(unsigned status) {
    return status < 200 || status == 204 || status == 304;
}

// One accepted connection; everything on it runs on its strand.
struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}

    tcp::socket sock;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    bool idle = true;  // waiting for the first byte of a request
    bool closed = false;

    void expire_in(std::chrono::milliseconds d) { deadline = Clock::now() + d; }
    void close() {
        if (closed)
            return;
        closed = true;
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        timer.cancel();
    }
};

// Closes the socket once the connection's deadline passes; the pending
// operation then ends with an error and the connection loop leaves.
Task<void> watchdog(std::shared_ptr<Conn> c) {
    while (!c->closed) {
        c->timer.expires_at(c->deadline);
        co_await c->timer.async_wait(tuple_awaitable);
        if (c->closed)
            break;
        if (Clock::now() >= c->deadline) {
            c->close();
            break;
        }
    }
}

void split_target(std::string_view target, std::string& path, std::string& query) {
    // Absolute form ("http://host/path") keeps only the path.
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto scheme_end = target.find("://") + 3;
        auto slash = target.find('/', scheme_end);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    path = std::string(target.substr(0, q));
    query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::io_context& io_, ServerOptions options_)
        : io(io_), options(options_), acceptor(io_) {}

    asio::io_context& io;
    const Router* router = nullptr;
    ServerOptions options;
    tcp::acceptor acceptor;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> count{0};
    std::mutex mutex;
    uint64_t next_id = 0;
    std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;

    using Parser = bhttp::request_parser<bhttp::string_body>;

    Task<void> accept_loop();
    Task<void> serve(std::shared_ptr<Conn> c);
    // Reads until the parser holds the whole header (or the whole message).
    Task<boost::system::error_code> feed(Conn& c, beast::flat_buffer& buffer, Parser& parser,
                                         bool header_only);
    Task<bool> write_all(Conn& c, std::vector<asio::const_buffer> buffers);
    Task<bool> write_all(Conn& c, asio::const_buffer buffer);
    Task<bool> write_response(Conn& c, const Request& req, Response res, bool keep_alive);
    Task<bool> write_simple(Conn& c, unsigned status);
    Task<bool> send_file(Conn& c, const FileBody& file);
};

HttpServer::HttpServer(asio::io_context& io, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, options)) {}

HttpServer::~HttpServer() = default;

size_t HttpServer::connection_count() const {
    return impl_->count.load();
}

Result<uint16_t> HttpServer::listen(std::string_view host, uint16_t port) {
    std::string address = std::string(host) + ":" + std::to_string(port);
    std::string name(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    boost::system::error_code ec;
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(name, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        return fail("listen " + address + ": could not resolve to any address");
    std::string last_error = "could not resolve to any address";
    auto& acc = impl_->acceptor;
    for (const auto& entry : results) {
        acc.close(ec);
        acc.open(entry.endpoint().protocol(), ec);
        if (ec) {
            last_error = ec.message();
            continue;
        }
        set_cloexec(acc.native_handle());
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
        acc.bind(entry.endpoint(), ec);
        if (!ec)
            acc.listen(1024, ec);
        if (ec) {
            last_error = ec.message();
            acc.close(ec);
            continue;
        }
        auto local = acc.local_endpoint(ec);
        if (ec)
            return fail("local_addr: " + ec.message());
        return local.port();
    }
    return fail("listen " + address + ": " + last_error);
}

Task<void> HttpServer::run(const Router& router) {
    impl_->router = &router;
    co_await impl_->accept_loop();
}

void HttpServer::shutdown() {
    auto impl = impl_;
    if (impl->stopping.exchange(true))
        return;
    asio::post(impl->acceptor.get_executor(), [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    std::lock_guard lock(impl->mutex);
    for (auto& [id, weak] : impl->conns) {
        if (auto c = weak.lock()) {
            asio::post(c->sock.get_executor(), [c] {
                if (c->idle)
                    c->close();
            });
        }
    }
}

Task<bool> HttpServer::drain(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (impl_->count.load() > 0) {
        if (Clock::now() >= until)
            co_return false;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(tuple_awaitable);
    }
    co_return true;
}

Task<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer backoff(io);
    while (!stopping.load()) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
        if (stopping.load())
            break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                break;
            // Out of descriptors or a transient error: pause briefly instead of spinning.
            backoff.expires_after(std::chrono::milliseconds(50));
            co_await backoff.async_wait(tuple_awaitable);
            continue;
        }
        set_cloexec(sock.native_handle());
        if (count.load() >= options.max_connections) {
            boost::system::error_code ignored;
            sock.close(ignored);
            continue;
        }
        boost::system::error_code nodelay_ec;
        sock.set_option(tcp::no_delay(true), nodelay_ec);
        auto c = std::make_shared<Conn>(std::move(sock));
        count.fetch_add(1);
        uint64_t id;
        {
            std::lock_guard lock(mutex);
            id = next_id++;
            conns.emplace(id, c);
        }
        auto ex = c->sock.get_executor();
        asio::co_spawn(ex, serve(c), [self, id](std::exception_ptr) {
            {
                std::lock_guard lock(self->mutex);
                self->conns.erase(id);
            }
            self->count.fetch_sub(1);
        });
    }
}

Task<void> HttpServer::Impl::serve(std::shared_ptr<Conn> c) {
    // However the loop ends, the socket closes and the watchdog ends with it.
    struct CloseOnExit {
        Conn& conn;
        ~CloseOnExit() { conn.close(); }
    } close_on_exit{*c};
    c->expire_in(options.header_timeout);
    asio::co_spawn(c->sock.get_executor(), watchdog(c), asio::detached);
    boost::system::error_code setup_ec;
    c->sock.non_blocking(true, setup_ec);  // writes try at once before they wait
    std::string peer_ip;
    uint16_t peer_port = 0;
    {
        boost::system::error_code ec;
        auto ep = c->sock.remote_endpoint(ec);
        if (!ec) {
            peer_ip = ep.address().to_string();
            peer_port = ep.port();
        }
    }

    beast::flat_buffer buffer;
    bool first = true;
    while (!c->closed) {
        if (buffer.size() == 0) {
            c->idle = true;
            if (stopping.load())
                break;
            if (!first)
                c->expire_in(options.idle_timeout);
            auto [ec, n] =
                co_await c->sock.async_read_some(buffer.prepare(kReadStep), tuple_awaitable);
            if (ec)
                break;
            buffer.commit(n);
        }
        c->idle = false;
        c->expire_in(options.header_timeout);
        first = false;

        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.eager(false);
        if (auto ec = co_await feed(*c, buffer, parser, true)) {
            if (ec == bhttp::error::header_limit)
                co_await write_simple(*c, 431);
            else if (ec != bhttp::error::end_of_stream && !c->closed)
                co_await write_simple(*c, 400);
            break;
        }
        auto& head = parser.get();
        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        req.version = head.version();
        split_target(req.target, req.path, req.query);
        for (const auto& field : head)
            req.headers.add(field.name_string(), field.value());
        req.peer_ip = peer_ip;
        req.peer_port = peer_port;

        const size_t limit = router->body_limit(req.path);
        if (auto len = parser.content_length(); len && *len > limit) {
            co_await write_simple(*c, 413);
            break;
        }
        if (!parser.is_done()) {
            if (auto expect = req.headers.get("Expect");
                expect && iequals(*expect, "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!co_await write_all(*c, asio::buffer(kContinue)))
                    break;
            }
            parser.body_limit(limit);
            parser.eager(true);
            c->expire_in(options.body_timeout);
            if (auto ec = co_await feed(*c, buffer, parser, false)) {
                if (ec == bhttp::error::body_limit)
                    co_await write_simple(*c, 413);
                else if (ec != bhttp::error::end_of_stream && !c->closed)
                    co_await write_simple(*c, 400);
                break;
            }
        }
        req.body = std::move(parser.get().body());
        const bool keep_alive = parser.get().keep_alive();

        Response res;
        try {
            res = co_await router->handle(req);
        } catch (const std::exception& e) {
            log_error(req.method + " " + req.path + " failed: " + e.what());
            res = Response::json(500, R"({"error":"internal_error"})");
        }
        if (c->closed)
            break;
        bool ok = co_await write_response(*c, req, std::move(res), keep_alive && !stopping.load());
        if (!ok || !keep_alive || stopping.load())
            break;
    }
}

Task<boost::system::error_code> HttpServer::Impl::feed(Conn& c, beast::flat_buffer& buffer,
                                                       Parser& parser, bool header_only) {
    while (true) {
        if (buffer.size() > 0) {
            boost::system::error_code ec;
            size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more)
                co_return ec;
            if (header_only ? parser.is_header_done() : parser.is_done())
                co_return ec = {};
            if (!ec && used > 0 && buffer.size() > 0)
                continue;
        }
        auto [ec, n] = co_await c.sock.async_read_some(buffer.prepare(kReadStep), tuple_awaitable);
        if (ec) {
            // End of stream before a whole message: nothing to answer.
            co_return ec == asio::error::eof
                ? boost::system::error_code(bhttp::error::end_of_stream)
                : ec;
        }
        buffer.commit(n);
    }
}

Task<bool> HttpServer::Impl::write_all(Conn& c, std::vector<asio::const_buffer> buffers) {
    size_t total = asio::buffer_size(buffers);
    boost::system::error_code ec;
    // Most answers fit the socket buffer: try once without waiting.
    size_t n = c.sock.write_some(buffers, ec);
    if (!ec && n == total)
        co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
        co_return false;
    std::vector<asio::const_buffer> rest;
    size_t skip = ec ? 0 : n;
    for (auto b : buffers) {
        if (skip >= b.size()) {
            skip -= b.size();
            continue;
        }
        rest.push_back(b + skip);
        skip = 0;
    }
    c.expire_in(options.write_timeout);
    auto [wec, wn] = co_await asio::async_write(c.sock, rest, tuple_awaitable);
    (void)wn;
    co_return !wec;
}

Task<bool> HttpServer::Impl::write_all(Conn& c, asio::const_buffer buffer) {
    std::vector<asio::const_buffer> one{buffer};
    co_return co_await write_all(c, std::move(one));
}

Task<bool> HttpServer::Impl::write_simple(Conn& c, unsigned status) {
    std::string head = status_line(11, status);
    head += "Date: ";
    head += http_date();
    head += "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    co_return co_await write_all(c, asio::buffer(head));
}

Task<bool> HttpServer::Impl::write_response(Conn& c, const Request& req, Response res,
                                            bool keep_alive) {
    const bool no_body = bodyless_status(res.status);
    const bool head_only = req.is_head() || no_body;
    std::string head = status_line(req.version, res.status);
    for (const auto& f : res.headers) {
        // A field that would break the framing is dropped, never sent.
        if (!valid_field(f.name, f.value))
            continue;
        head += f.name;
        head += ": ";
        head += f.value;
        head += "\r\n";
    }
    if (!res.headers.contains("Date")) {
        head += "Date: ";
        head += http_date();
        head += "\r\n";
    }
    if (!keep_alive)
        head += "Connection: close\r\n";
    else if (req.version == 10)
        head += "Connection: keep-alive\r\n";

    auto content_length = [&](uint64_t n) {
        if (no_body)
            return;
        head += "Content-Length: ";
        head += std::to_string(n);
        head += "\r\n";
    };

    if (auto* text = std::get_if<std::string>(&res.body)) {
        content_length(text->size());
        head += "\r\n";
        c.expire_in(options.write_timeout);
        if (head_only)
            co_return co_await write_all(c, asio::buffer(head));
        std::vector<asio::const_buffer> both{asio::buffer(head), asio::buffer(*text)};
        co_return co_await write_all(c, std::move(both));
    }

    if (auto* file = std::get_if<FileBody>(&res.body)) {
        content_length(file->length);
        head += "\r\n";
        c.expire_in(options.write_timeout);
        if (head_only)
            co_return co_await write_all(c, asio::buffer(head));
        // The header goes out with the first file bytes in one segment.
        set_cork(c.sock.native_handle(), true);
        if (!co_await write_all(c, asio::buffer(head)))
            co_return false;
        co_return co_await send_file(c, *file);
    }

    auto& stream = std::get<StreamBody>(res.body);
    const bool chunked = !stream.length && !head_only;
    if (stream.length)
        content_length(*stream.length);
    else if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    c.expire_in(options.write_timeout);
    if (!co_await write_all(c, asio::buffer(head)))
        co_return false;
    if (head_only)
        co_return true;
    uint64_t sent = 0;
    while (true) {
        std::optional<std::string> piece;
        try {
            piece = co_await stream.next();
        } catch (const std::exception& e) {
            log_error(req.method + " " + req.path + " failed: " + e.what());
            co_return false;
        }
        if (c.closed)
            co_return false;
        if (!piece)
            break;
        if (piece->empty())
            continue;
        if (stream.length && sent + piece->size() > *stream.length)
            co_return false;
        sent += piece->size();
        c.expire_in(options.write_timeout);
        if (chunked) {
            std::string size_line = to_hex(piece->size()) + "\r\n";
            std::vector<asio::const_buffer> framed{asio::buffer(size_line), asio::buffer(*piece),
                                                   asio::buffer(kCrlf)};
            if (!co_await write_all(c, std::move(framed)))
                co_return false;
        } else if (!co_await write_all(c, asio::buffer(*piece))) {
            co_return false;
        }
    }
    if (stream.length)
        co_return sent == *stream.length;
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    c.expire_in(options.write_timeout);
    co_return co_await write_all(c, asio::buffer(kLastChunk));
}

Task<bool> HttpServer::Impl::send_file(Conn& c, const FileBody& file) {
    const int sock = c.sock.native_handle();
    boost::system::error_code ec;
    c.sock.native_non_blocking(true, ec);
    off_t offset = static_cast<off_t>(file.offset);
    uint64_t left = file.length;
    bool corked = true;
    while (left > 0) {
        c.expire_in(options.write_timeout);
        size_t step = static_cast<size_t>(std::min<uint64_t>(left, kSendfileStep));
        ssize_t n = ::sendfile(sock, *file.fd, &offset, step);
        if (n > 0) {
            left -= static_cast<uint64_t>(n);
            if (corked) {
                set_cork(sock, false);
                corked = false;
            }
            continue;
        }
        if (n == 0)
            co_return false;  // the file got shorter than promised
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return false;
        auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (wec || c.closed)
            co_return false;
    }
    if (corked)
        set_cork(sock, false);
    co_return true;
}

}  // namespace velta::http
