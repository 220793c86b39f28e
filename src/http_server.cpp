/*
 * Accepts TCP connections under a total and a per-address cap and runs one coroutine for each,
 * which reads request heads, calls the router and writes answers until the connection ends.
 * `listen` has to succeed before `run`, whose accept loop picks a context, registers the socket
 * and spawns `serve`. Once `serve` runs, work on the socket stays on that socket's executor, and
 * other code posts to it. The mutex guards the registration tables, while the stop flags and the
 * connection count are atomics shared by the loops, `shutdown` and `drain`. A connection that
 * opens with the HTTP/2 preface, or whose upgrade is accepted, goes to `serve_http2` and does not
 * come back to the HTTP/1.1 loop.
 */
#include "http_server.hpp"

#include "http2_connection.hpp"
#include "http2_session.hpp"
#include "http_body.hpp"
#include "http_conn.hpp"
#include "http_head.hpp"
#include "log.hpp"
#include "runtime.hpp"

#include <velta_base/sigpipe.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <iterator>
#include <mutex>
#include <span>
#include <unordered_map>

namespace velta::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kSendfileStep = 256 * 1024;
constexpr size_t kReadStep = 8192;
constexpr size_t kBodyReadStep = 64 * 1024;
constexpr std::string_view kCrlf = "\r\n";
// Before closing a connection whose request was not read to its end, what the
// client still sends is read and dropped for a while, so that the answer is not
// lost to a reset (RFC 9112 §9.6).
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 1024 * 1024;

void append_status_line(std::string& out, unsigned version, unsigned status) {
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    // Twelve characters hold any 32-bit status number, which has at most ten digits, so the
    // conversion cannot run out of room.
    char digits[12];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), status);
    out.append(digits, end);
    out += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    out.append(reason.data(), reason.size());
    out += kCrlf;
}

void append_number(std::string& out, uint64_t n) {
    // The largest 64-bit value has 20 digits, so 24 characters are enough.
    char digits[24];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), n);
    out.append(digits, end);
}

// Keeps the descriptor from being inherited by a program this process starts with exec; an
// inherited listener would hold the port open.
void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// While the cork is on, the kernel holds back partial segments; taking it off sends what is
// queued.
void set_cork(int fd, bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// The view covers the unread bytes in place. Reading into or consuming from the buffer can
// invalidate it, so callers take a new one after each change.
std::string_view text_of(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

using Buffers = std::span<asio::const_buffer>;

// Drops written bytes from the front of `buffers`.
void advance(Buffers& buffers, size_t n) {
    // With buffers of 100 and 50 bytes and n = 120, the first is dropped, n falls to 20, and the
    // second is left starting at its byte 20 with 30 to go.
    size_t done = 0;
    // The `>=` also drops empty buffers: after a 100-byte head with an empty body, both go at once
    // and the caller sees nothing left to write.
    while (done < buffers.size() && n >= buffers[done].size()) {
        n -= buffers[done].size();
        ++done;
    }
    buffers = buffers.subspan(done);
    if (!buffers.empty())
        buffers.front() += n;
}

// Writes what the socket takes at once, dropping it from `buffers`; false on
// an error (a full socket is none).
bool write_now(Conn& c, Buffers& buffers) {
    // Relies on the socket being in non-blocking mode, which `serve` sets. True with buffers left
    // over means the socket is full, so callers must look at `buffers` as well as the result.
    while (!buffers.empty()) {
        boost::system::error_code ec;
        size_t n = c.sock.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return true;
        if (ec)
            return false;
        advance(buffers, n);
    }
    return true;
}

// The body of one request as the connection sees it.
struct Exchange {
    // The pointers borrow from the frame of `serve` and are valid for one turn of its loop.
    Conn* conn;
    beast::flat_buffer* buffer;
    const RequestHead* head;
    bool pending;           // body bytes remain unread
    bool skippable = true;  // false once a read stopped partway through the body
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::io_context& io_, ServerOptions options_)
        : io(io_), options(options_), acceptor(io_) {
        // A runtime's contexts each have one thread: a connection there needs
        // no strand. A context of unknown threading gets one per connection.
        if (asio::has_service<IoContexts>(io_))
            contexts = asio::use_service<IoContexts>(io_).all();
        // Taken before the fallback below, so a lone context of unknown threading leaves this
        // false and its connections get strands.
        single_threaded = !contexts.empty();
        if (contexts.empty())
            contexts = {&io_};
        // The array form of make_unique value-initializes, so the loads start at zero.
        loads = std::make_unique<std::atomic<size_t>[]>(contexts.size());
    }

    // A connection as the accept loop counts it.
    struct Slot {
        // Weak, so the table does not keep a connection alive; the coroutine in `serve` holds the
        // owning pointer.
        std::weak_ptr<Conn> conn;
        std::string address;
        size_t context;       // index into `contexts`
        bool counted = true;  // false once claimed for closing
    };

    asio::io_context& io;
    // Where connections run: each goes to the context with the fewest, and
    // everything it does stays there.
    std::vector<asio::io_context*> contexts;
    bool single_threaded = false;
    // Raised in `admit` and lowered in `forget`, so a connection claimed for closing still weighs
    // on its context until its coroutine ends.
    std::unique_ptr<std::atomic<size_t>[]> loads;  // open connections per context
    size_t next_context = 0;                       // accept loop only: where ties start
    const Router* router = nullptr;
    ServerOptions options;
    tcp::acceptor acceptor;
    // Goes from false to true once and is not reset.
    std::atomic<bool> stopping{false};
    std::atomic<bool> listener_closed{false};  // set once shutdown has closed the acceptor
    // Connections whose coroutine has not finished, including those already claimed for closing;
    // `drain` waits on this one, not on `counted`.
    std::atomic<size_t> count{0};
    std::mutex mutex;  // guards what follows
    uint64_t next_id = 0;
    std::unordered_map<uint64_t, Slot> conns;
    // Counted connections per address. An entry is erased when it reaches zero, so the map does
    // not grow with every address ever seen.
    std::unordered_map<std::string, size_t> per_address;
    // Slots whose `counted` flag is set; this is what the total cap is compared with.
    size_t counted = 0;

    Task<void> accept_loop();
    // The context for the next connection (accept loop only).
    size_t pick_context();
    // Registers a newcomer from `address` under the caps; null when it is refused.
    // `victim` receives a claimed idle connection to close.
    std::shared_ptr<Conn> admit(tcp::socket& sock, std::string address, uint16_t port,
                                size_t context, uint64_t& id, std::shared_ptr<Conn>& victim);
    // Caller holds `mutex`. A null `address` searches every connection; otherwise only those of
    // that address.
    std::shared_ptr<Conn> claim_oldest_idle(const std::string* address);
    // Caller holds `mutex`. A second call for the same slot does nothing, so claiming and later
    // forgetting subtract once.
    void uncount(Slot& slot);
    // Takes `mutex` itself, so it must not be called with the mutex held.
    void forget(uint64_t id);

    Task<void> serve(std::shared_ptr<Conn> c);
    // The upgrade of an HTTP/1.1 request that asks for h2c and can have it.
    std::optional<Http2Upgrade> wants_http2(const Request& req, const RequestHead& head) const;
    // False on any read error, the end of the stream included. It sets no deadline; the caller
    // does that first.
    Task<bool> read_more(Conn& c, beast::flat_buffer& buffer, size_t step = kReadStep);
    // An empty result means the body is in `req.body`; otherwise it holds the answer to give
    // instead.
    Task<std::optional<Response>> read_body(Exchange& ex, Request& req, size_t limit);
    bool skip_buffered_body(Exchange& ex);
    Task<void> linger(Conn& c);
    // Writes all of `buffers`, the caller's storage, which it uses up.
    Task<bool> write_all(Conn& c, Buffers buffers);
    Task<bool> write_all(Conn& c, asio::const_buffer buffer);
    // False means the connection cannot carry another request and must close, because the answer
    // was cut short or the socket failed.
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
    // The resolver reads an empty name as "every interface"; here it names nothing.
    if (host.empty())
        return fail("listen " + address + ": could not resolve to any address");
    // A bracketed IPv6 literal is resolved without its brackets: "[::1]" becomes "::1". Error
    // messages keep the form the caller passed.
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
    // Tries the resolved endpoints in order and keeps the first that opens, binds and listens. If
    // none does, the error of the last one is reported.
    for (const auto& entry : results) {
        acc.close(ec);
        acc.open(entry.endpoint().protocol(), ec);
        if (ec) {
            last_error = ec.message();
            continue;
        }
        set_cloexec(acc.native_handle());
        // An error here is not fatal: `bind` overwrites `ec`, and its result decides.
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
        acc.bind(entry.endpoint(), ec);
        if (!ec)
            acc.listen(1024, ec);
        if (ec) {
            last_error = ec.message();
            acc.close(ec);
            continue;
        }
        // Asks the socket for its port instead of returning the argument, since port 0 lets the
        // system choose one.
        auto local = acc.local_endpoint(ec);
        if (ec)
            return fail("local_addr: " + ec.message());
        return local.port();
    }
    return fail("listen " + address + ": " + last_error);
}

Task<void> HttpServer::run(const Router& router) {
    // Only the address is kept, so the router must outlive the accept loop and every connection it
    // started.
    impl_->router = &router;
    co_await impl_->accept_loop();
}

void HttpServer::shutdown() {
    // The posted tasks hold this copy, so the state outlives an HttpServer destroyed before they
    // run.
    auto impl = impl_;
    // Only the first call does the work. The flag is set before the table is walked, so a
    // connection registered after the walk sees it in `serve` before its first wait.
    if (impl->stopping.exchange(true))
        return;
    // The accept loop may be using the acceptor on another thread, and the acceptor must not be
    // touched from two at once, so the close runs on its executor.
    asio::post(impl->acceptor.get_executor(), [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        impl->listener_closed.store(true);
    });
    std::lock_guard lock(impl->mutex);
    for (auto& [id, slot] : impl->conns) {
        if (auto c = slot.conn.lock()) {
            // A connection with a shutdown hook decides for itself. Otherwise it is closed only
            // when waiting for a request; one in the middle of a request finishes its answer, and
            // `serve` then declines to keep it alive.
            asio::post(c->sock.get_executor(), [c] {
                if (c->on_shutdown)
                    c->on_shutdown();
                else if (c->waiting)
                    c->close();
            });
        }
    }
}

// Polls about every 10 ms and looks at the count before the clock, so a limit of zero still
// succeeds when nothing is open. The last sleep may overrun the limit slightly. The server must
// outlive this coroutine.
Task<bool> HttpServer::drain(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto busy = [this] {
        return impl_->count.load() > 0 ||
               (impl_->stopping.load() && !impl_->listener_closed.load());
    };
    while (busy()) {
        if (Clock::now() >= until)
            co_return false;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(tuple_awaitable);
    }
    co_return true;
}

Task<void> HttpServer::Impl::accept_loop() {
    // Keeps the state alive for this loop, and through the completion handler below for each
    // connection's coroutine.
    auto self = shared_from_this();
    asio::steady_timer backoff(io);
    while (!stopping.load()) {
        const size_t context = pick_context();
        asio::any_io_executor target = contexts[context]->get_executor();
        // On a context that several threads may run, the strand keeps the coroutine, its watchdog
        // and posted closes from overlapping.
        if (!single_threaded)
            target = asio::make_strand(*contexts[context]);
        auto [ec, accepted] = co_await acceptor.async_accept(target, tuple_awaitable);
        // A connection accepted while the server was stopping is closed by the destructor of
        // `accepted`.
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
        tcp::socket sock(std::move(accepted));
        set_cloexec(sock.native_handle());
        boost::system::error_code peer_ec;
        // Fails when the peer has already gone; without an address the per-address cap could not
        // be applied, so the socket is dropped.
        auto peer = sock.remote_endpoint(peer_ec);
        if (peer_ec) {
            sock.close(peer_ec);
            continue;
        }
        uint64_t id = 0;
        std::shared_ptr<Conn> victim;
        auto c = admit(sock, peer.address().to_string(), peer.port(), context, id, victim);
        // The victim belongs to its own executor, perhaps on another thread, so it is closed
        // there.
        if (victim)
            asio::post(victim->sock.get_executor(), [victim] { victim->close(); });
        if (!c) {
            boost::system::error_code ignored;
            sock.close(ignored);
            continue;
        }
        boost::system::error_code nodelay_ec;
        c->sock.set_option(tcp::no_delay(true), nodelay_ec);
        // Counted before the coroutine is spawned, so `drain` cannot see zero while a connection
        // is about to start.
        count.fetch_add(1);
        // Read first because `c` is moved in the call below, where the order of evaluating
        // arguments is not fixed.
        auto ex = c->sock.get_executor();
        // The handler runs when `serve` returns or throws. It forgets the slot before lowering the
        // count, so a count of zero means the tables hold none of the finished connections.
        asio::co_spawn(ex, serve(std::move(c)), [self, id](std::exception_ptr) {
            self->forget(id);
            self->count.fetch_sub(1);
        });
    }
}

// Scans all contexts once from a rotating start, and only a strictly smaller load displaces the
// current best. With loads 2, 1, 1 and a start at index 2, index 2 wins over the equal index 1,
// and the next scan starts at 0. Loads may drop on other threads meanwhile, which only makes the
// balance less exact.
size_t HttpServer::Impl::pick_context() {
    const size_t n = contexts.size();
    size_t best = next_context % n;
    for (size_t k = 1; k < n; ++k) {
        const size_t i = (next_context + k) % n;
        if (loads[i].load(std::memory_order_relaxed) < loads[best].load(std::memory_order_relaxed))
            best = i;
    }
    next_context = best + 1;
    return best;
}

std::shared_ptr<Conn> HttpServer::Impl::admit(tcp::socket& sock, std::string address, uint16_t port,
                                              size_t context, uint64_t& id,
                                              std::shared_ptr<Conn>& victim) {
    std::lock_guard lock(mutex);
    auto it = per_address.find(address);
    const size_t mine = it == per_address.end() ? 0 : it->second;
    // An address at its own cap gives up one of its own idle connections, never another address's.
    // With a cap of 2 and two open, one idle, the idle one is uncounted (2 to 1) and the newcomer
    // brings the count back to 2. The total stays the same as well, so that cap needs no test
    // here.
    if (mine >= options.max_connections_per_address) {
        victim = claim_oldest_idle(&address);
        if (!victim)
            return nullptr;
    } else if (counted >= options.max_connections) {
        victim = claim_oldest_idle(nullptr);
        if (!victim)
            return nullptr;
    }
    // The socket is moved only after admission; on a null return the caller still owns it and
    // closes it.
    auto c = std::make_shared<Conn>(std::move(sock), address, port);
    id = next_id++;
    // The address serves as key here before it is moved into the slot below.
    ++per_address[address];
    ++counted;
    loads[context].fetch_add(1, std::memory_order_relaxed);
    conns.emplace(id, Slot{c, std::move(address), context, true});
    return c;
}

std::shared_ptr<Conn> HttpServer::Impl::claim_oldest_idle(const std::string* address) {
    // A connection that turns busy between the look and the claim is passed over.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Slot* best = nullptr;
        std::shared_ptr<Conn> best_conn;
        int64_t best_since = 0;
        for (auto& [id, slot] : conns) {
            // Slots already claimed are skipped, so one connection is not given up for two
            // newcomers.
            if (!slot.counted || (address && slot.address != *address))
                continue;
            auto c = slot.conn.lock();
            if (!c)
                continue;
            int64_t since = c->idle_since.load();
            // Only a positive value marks an idle connection. The smallest one has been idle
            // longest.
            if (since > 0 && (!best || since < best_since)) {
                best = &slot;
                best_conn = std::move(c);
                best_since = since;
            }
        }
        if (!best)
            return nullptr;
        // Succeeds only if the connection is still idle since the same moment; -1 then marks it as
        // claimed. If it changed state in between, the exchange fails and the search starts over.
        // Holding `mutex` keeps `best` pointing at a live slot.
        if (best_conn->idle_since.compare_exchange_strong(best_since, -1)) {
            uncount(*best);
            return best_conn;
        }
    }
    return nullptr;
}

void HttpServer::Impl::uncount(Slot& slot) {
    if (!slot.counted)
        return;
    slot.counted = false;
    --counted;
    auto it = per_address.find(slot.address);
    if (it != per_address.end() && --it->second == 0)
        per_address.erase(it);
}

void HttpServer::Impl::forget(uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = conns.find(id);
    if (it == conns.end())
        return;
    // Does nothing for a slot already uncounted by a claim, while the load below is lowered either
    // way.
    uncount(it->second);
    loads[it->second.context].fetch_sub(1, std::memory_order_relaxed);
    conns.erase(it);
}

Task<bool> HttpServer::Impl::read_more(Conn& c, beast::flat_buffer& buffer, size_t step) {
    auto [ec, n] = co_await c.sock.async_read_some(buffer.prepare(step), tuple_awaitable);
    if (ec)
        co_return false;
    buffer.commit(n);
    co_return true;
}

// Runs one connection: wait for bytes, settle HTTP/1.1 or HTTP/2, scan and parse a head, let the
// router handle it, write the answer, and repeat while both sides allow. Bytes past one request
// stay in `buffer` and begin the next, so pipelined requests are answered in order.
Task<void> HttpServer::Impl::serve(std::shared_ptr<Conn> c) {
    // However the loop ends, the socket closes and the watchdog ends with it.
    struct CloseOnExit {
        Conn& conn;
        ~CloseOnExit() { conn.close(); }
    } close_on_exit{*c};
    // Set before the watchdog starts, so even a client that sends nothing is under a limit.
    c->expire_in(options.header_timeout);
    asio::co_spawn(c->sock.get_executor(), watchdog(c), asio::detached);
    boost::system::error_code setup_ec;
    c->sock.non_blocking(true, setup_ec);  // writes try at once before they wait

    beast::flat_buffer buffer;
    bool first = true;
    while (!c->closed) {
        // The head is due within the header limit from the accept (first request)
        // or from its first byte (later ones).
        auto header_deadline = c->deadline;
        // With pipelined bytes already here there is nothing to wait for, and the connection is
        // not marked idle.
        if (buffer.size() == 0) {
            // Set before `stopping` is read: either the check below sees the flag, or the task
            // posted by `shutdown` finds the connection waiting and closes it.
            c->waiting = true;
            if (stopping.load())
                break;
            if (!first) {
                c->expire_in(options.idle_timeout);
                c->mark_idle();
            }
            auto [ec, n] =
                co_await c->sock.async_read_some(buffer.prepare(kReadStep), tuple_awaitable);
            // `mark_busy` is called even when the read failed. A false result ends the connection
            // before the received bytes are treated as a request.
            if (!c->mark_busy() || ec)
                break;
            buffer.commit(n);
        }
        c->waiting = false;
        // Only the first bytes of a connection can be a preface. Once they differ from it, they
        // are kept and scanned as an ordinary head.
        if (first && match_preface(text_of(buffer)) != Preface::other) {
            // HTTP/2 with prior knowledge: decided once the preface is in or
            // the bytes part from it.
            while (match_preface(text_of(buffer)) == Preface::undecided) {
                c->set_deadline(header_deadline);
                if (!co_await read_more(*c, buffer))
                    co_return;
            }
            if (match_preface(text_of(buffer)) == Preface::http2) {
                // Everything buffered is passed on, preface included, since the HTTP/2 side reads
                // from the socket and would miss these bytes.
                co_await serve_http2(c, *router, options, stopping, std::string(text_of(buffer)),
                                     std::nullopt);
                co_return;
            }
        }
        if (!first)
            header_deadline = Clock::now() + options.header_timeout;
        first = false;

        HeadScanner scanner;
        auto scanned = scanner.scan(text_of(buffer), options.header_limit);
        while (scanned == HeadScanner::State::need_more) {
            // The same fixed deadline is set before every read, so a client sending one byte at a
            // time gains no extra time.
            c->set_deadline(header_deadline);
            if (!co_await read_more(*c, buffer))
                co_return;
            // The buffer may have moved while reading, so a new view is passed; the scanner keeps
            // offsets, not pointers.
            scanned = scanner.scan(text_of(buffer), options.header_limit);
        }
        if (scanned == HeadScanner::State::refused) {
            if (co_await write_simple(*c, scanner.error().status))
                co_await linger(*c);
            break;
        }
        auto parsed = parse_request_head(
            text_of(buffer).substr(scanner.begin(), scanner.end() - scanner.begin()));
        // Consumed only after parsing, since the parser reads from the buffer. Blank lines before
        // the head go as well: with begin 2 and end 60, 58 bytes are parsed and 60 dropped.
        buffer.consume(scanner.end());
        if (auto* error = std::get_if<HeadError>(&parsed)) {
            if (co_await write_simple(*c, error->status))
                co_await linger(*c);
            break;
        }
        // No deadline while the handler works: long polls and slow handlers have
        // their own limits.
        c->no_deadline();
        // The strings and headers are moved out below; afterwards only the plain values of `head`,
        // such as framing, length and keep-alive, are used.
        auto& head = std::get<RequestHead>(parsed);
        Request req;
        req.method = std::move(head.method);
        req.target = std::move(head.target);
        req.path = std::move(head.path);
        req.query = std::move(head.query);
        req.version = head.version;
        req.headers = std::move(head.headers);
        req.peer_ip = c->peer_ip;
        req.peer_port = c->peer_port;
        Exchange ex{c.get(), &buffer, &head, head.framing != Framing::none};
        if (auto upgrade = wants_http2(req, head)) {
            // The body, small enough for any of the path's routes, comes first.
            if (ex.pending && co_await read_body(ex, req, router->body_limit(req.path)))
                break;
            upgrade->request = std::move(req);
            co_await serve_http2(c, *router, options, stopping, std::string(text_of(buffer)),
                                 std::move(upgrade));
            co_return;
        }
        if (ex.pending) {
            // The callback refers to `ex` and through it to this loop's buffer and head, so a
            // handler must not keep it beyond its own run.
            req.read_body = [this, &ex](Request& r, size_t limit) {
                return read_body(ex, r, limit);
            };
        }

        Response res;
        try {
            // An exception from a handler becomes a 500 answer and does not end the connection by
            // itself.
            res = co_await router->handle(req);
        } catch (const std::exception& e) {
            log_error(req.method + " " + req.path + " failed: " + e.what());
            res = Response::json(500, R"({"error":"internal_error"})");
        }
        if (c->closed)
            break;
        // A body left unread (no route, a guard refused, too large) is skipped
        // when it is already here; otherwise the connection ends after the answer.
        const bool drained = !ex.pending || skip_buffered_body(ex);
        // A body still partly unread would be taken for the next request head, so keeping the
        // connection requires it to be drained.
        const bool keep_alive = head.keep_alive && drained && !stopping.load();
        if (!co_await write_response(*c, req, std::move(res), keep_alive))
            break;
        if (!keep_alive) {
            // Closing with unread input can make the kernel send a reset that destroys the answer
            // on its way; a drained request does not need the wait.
            if (!drained)
                co_await linger(*c);
            break;
        }
    }
}

std::optional<Http2Upgrade> HttpServer::Impl::wants_http2(const Request& req,
                                                          const RequestHead& head) const {
    if (head.version != 11 || stopping.load())
        return std::nullopt;
    auto settings = h2c_upgrade_settings(req.headers);
    if (!settings)
        return std::nullopt;
    // A chunked body, or one too large to read first, stays on HTTP/1.1.
    if (head.framing == Framing::chunked ||
        (head.framing == Framing::length && head.content_length > router->body_limit(req.path)))
        return std::nullopt;
    // The request stays empty here; `serve` moves it in once the body has been read.
    return Http2Upgrade{std::string(*settings), Request()};
}

Task<std::optional<Response>> HttpServer::Impl::read_body(Exchange& ex, Request& req,
                                                          size_t limit) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Conn& c = *ex.conn;
    beast::flat_buffer& buffer = *ex.buffer;
    const RequestHead& head = *ex.head;
    // A repeated call after a complete read does nothing and keeps the body already stored.
    if (!ex.pending)
        co_return std::nullopt;
    // Whatever stops the read from here on leaves the rest of the body unframed.
    ex.skippable = false;
    // The client waits for 100 only while none of the body has come.
    const bool send_continue = head.expect_continue && buffer.size() == 0;

    if (head.framing == Framing::length) {
        if (head.content_length > limit) {
            // The body is still whole, so `skip_buffered_body` may drop it if it has already
            // arrived, and the connection can go on after the 413.
            ex.skippable = true;  // nothing read yet
            co_return Response::empty(413);
        }
        // The length is at most `limit`, a size_t, so the cast loses nothing.
        const auto need = static_cast<size_t>(head.content_length);
        if (send_continue && need > 0 && !co_await write_all(c, asio::buffer(kContinue)))
            co_return Response::empty(400);
        // Set once for the whole body, not for each read, so slow progress does not extend it.
        if (buffer.size() < need)
            c.expire_in(options.body_timeout);
        while (buffer.size() < need) {
            // With 100000 bytes missing the step is 65536; with 100 missing it is still 8192. The
            // read may then take in bytes of the next request, which stay in the buffer because
            // only `need` is consumed.
            size_t step = std::clamp(need - buffer.size(), kReadStep, kBodyReadStep);
            if (!co_await read_more(c, buffer, step))
                co_return Response::empty(400);  // the client is gone: nobody reads this
        }
        req.body.assign(text_of(buffer).substr(0, need));
        buffer.consume(need);
    } else {
        if (send_continue && !co_await write_all(c, asio::buffer(kContinue)))
            co_return Response::empty(400);
        ChunkedDecoder decoder(limit, options.header_limit);
        bool timed = false;
        while (true) {
            size_t used = 0;
            auto state = decoder.feed(text_of(buffer), used, &req.body);
            // Consumes just what the decoder used, so bytes behind the last chunk remain for the
            // next request.
            buffer.consume(used);
            if (state == ChunkedDecoder::State::done)
                break;
            if (state == ChunkedDecoder::State::too_large)
                co_return Response::empty(413);
            if (state == ChunkedDecoder::State::bad)
                co_return Response::empty(400);
            // The deadline starts at the first wait for more data and is not renewed by later
            // ones.
            if (!timed) {
                c.expire_in(options.body_timeout);
                timed = true;
            }
            if (!co_await read_more(c, buffer))
                co_return Response::empty(400);
        }
    }
    c.no_deadline();
    ex.pending = false;
    co_return std::nullopt;
}

// Drops an unread body without touching the socket. On false the buffer is unchanged, and the
// caller ends the connection.
bool HttpServer::Impl::skip_buffered_body(Exchange& ex) {
    if (!ex.skippable)
        return false;
    auto& buffer = *ex.buffer;
    if (ex.head->framing == Framing::length) {
        // A 300-byte body with 120 bytes here is not waited for.
        if (ex.head->content_length > buffer.size())
            return false;
        buffer.consume(static_cast<size_t>(ex.head->content_length));
    } else {
        // The decoded data of a complete body cannot exceed the bytes that carry it, so the buffer
        // size is limit enough.
        ChunkedDecoder decoder(buffer.size(), options.header_limit);
        size_t used = 0;
        if (decoder.feed(text_of(buffer), used, nullptr) != ChunkedDecoder::State::done)
            return false;
        buffer.consume(used);
    }
    ex.pending = false;
    return true;
}

Task<void> HttpServer::Impl::linger(Conn& c) {
    boost::system::error_code ec;
    // Ends the sending side first, so the client sees the answer is complete while its remaining
    // data is still read.
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    c.expire_in(kLingerTime);
    std::array<char, 8192> sink;
    size_t dropped = 0;
    // The total is tested before each read, so it may pass the bound by less than one 8192-byte
    // read.
    while (!c.closed && dropped < kLingerBytes) {
        auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (rec)
            break;
        dropped += n;
    }
}

Task<bool> HttpServer::Impl::write_all(Conn& c, Buffers buffers) {
    // Most answers fit the socket buffer and go out at once; the write limit runs
    // only while the socket takes nothing.
    bool waited = false;
    while (true) {
        if (!write_now(c, buffers))
            co_return false;
        if (buffers.empty())
            break;
        // Renewed at every wait, so it limits each stall and not the whole transfer; a large
        // answer to a slow but reading client can go on.
        c.expire_in(options.write_timeout);
        waited = true;
        auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (wec || c.closed)
            co_return false;
    }
    // Cleared only if set here, so a write that never waited leaves the caller's deadline alone.
    if (waited)
        c.no_deadline();
    co_return true;
}

Task<bool> HttpServer::Impl::write_all(Conn& c, asio::const_buffer buffer) {
    // The array lives in this coroutine's frame, so awaiting the inner call here keeps it valid
    // until the write ends.
    std::array<asio::const_buffer, 1> one{buffer};
    co_return co_await write_all(c, Buffers(one));
}

Task<bool> HttpServer::Impl::write_simple(Conn& c, unsigned status) {
    std::string head;
    // Answers refused heads, for which no request version is available, so it uses HTTP/1.1.
    append_status_line(head, 11, status);
    head += "Date: ";
    head += http_date();
    head += "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    co_return co_await write_all(c, asio::buffer(head));
}

Task<bool> HttpServer::Impl::write_response(Conn& c, const Request& req, Response res,
                                            bool keep_alive) {
    // A HEAD answer keeps its Content-Length but sends no body; a status that forbids a body sends
    // neither. HEAD on a 5120-byte file thus gives "Content-Length: 5120" and no file data.
    const bool no_body = bodyless_status(res.status);
    const bool head_only = req.is_head() || no_body;
    // Built in the connection's own string, which keeps its capacity from one
    // answer to the next.
    std::string& head = c.head;
    head.clear();
    append_status_line(head, req.version, res.status);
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
    // HTTP/1.1 connections persist unless told otherwise, while an HTTP/1.0 client has to be told
    // that this one stays open.
    if (!keep_alive)
        head += "Connection: close\r\n";
    else if (req.version == 10)
        head += "Connection: keep-alive\r\n";

    auto content_length = [&](uint64_t n) {
        if (no_body)
            return;
        head += "Content-Length: ";
        append_number(head, n);
        head += "\r\n";
    };

    if (auto* text = std::get_if<std::string>(&res.body)) {
        content_length(text->size());
        head += "\r\n";
        std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(*text)};
        // Head and text go out in one gathered write, without copying the text; for head-only
        // answers the span stops after the head.
        Buffers out(both.data(), head_only ? 1 : 2);
        // Small answers go out here, without a coroutine frame for the wait.
        if (!write_now(c, out))
            co_return false;
        if (out.empty())
            co_return true;
        // `out` holds only the unsent rest, so nothing is written twice.
        co_return co_await write_all(c, out);
    }

    if (auto* file = std::get_if<FileBody>(&res.body)) {
        content_length(file->length);
        head += "\r\n";
        if (head_only)
            co_return co_await write_all(c, asio::buffer(head));
        // The header goes out with the first file bytes in one segment.
        set_cork(c.sock.native_handle(), true);
        if (!co_await write_all(c, asio::buffer(head)))
            co_return false;
        co_return co_await send_file(c, *file);
    }

    auto& stream = std::get<StreamBody>(res.body);
    // A head-only answer of unknown length carries neither Content-Length nor Transfer-Encoding.
    const bool chunked = !stream.length && !head_only;
    if (stream.length)
        content_length(*stream.length);
    else if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    if (!co_await write_all(c, asio::buffer(head)))
        co_return false;
    if (head_only)
        co_return true;
    uint64_t sent = 0;
    while (true) {
        std::optional<std::string> piece;
        try {
            // The producer may wait for its source: no deadline runs meanwhile.
            piece = co_await stream.next();
        } catch (const std::exception& e) {
            log_error(req.method + " " + req.path + " failed: " + e.what());
            co_return false;
        }
        if (c.closed)
            co_return false;
        if (!piece)
            break;
        // A chunk of size zero marks the end of a chunked body, so an empty piece must not be
        // written as one.
        if (piece->empty())
            continue;
        // Stops before sending more than was promised, since the client would read the surplus as
        // the start of the next answer. With 100 promised and 90 sent, a 20-byte piece is not sent
        // at all.
        if (stream.length && sent + piece->size() > *stream.length)
            co_return false;
        sent += piece->size();
        if (chunked) {
            // Chunk sizes are hexadecimal: a 4096-byte piece is announced as 1000. The strings and
            // the array stay in this frame until the write is done.
            std::string size_line = hex_number(piece->size()) + "\r\n";
            std::array<asio::const_buffer, 3> framed{asio::buffer(size_line), asio::buffer(*piece),
                                                     asio::buffer(kCrlf)};
            if (!co_await write_all(c, Buffers(framed)))
                co_return false;
        } else if (!co_await write_all(c, asio::buffer(*piece))) {
            co_return false;
        }
    }
    // A stream that ended early makes this false and the connection closes; otherwise the client
    // would take the next answer for the missing bytes.
    if (stream.length)
        co_return sent == *stream.length;
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    co_return co_await write_all(c, asio::buffer(kLastChunk));
}

Task<bool> HttpServer::Impl::send_file(Conn& c, const FileBody& file) {
    const int sock = c.sock.native_handle();
    boost::system::error_code ec;
    // `sendfile` is called on the raw descriptor, so the descriptor itself must be non-blocking or
    // a full socket would block the thread.
    c.sock.native_non_blocking(true, ec);
    // `sendfile` advances this variable and leaves the descriptor's own file position alone, so
    // only `left` is updated by hand.
    off_t offset = static_cast<off_t>(file.offset);
    uint64_t left = file.length;
    bool corked = true;
    bool waited = false;
    while (left > 0) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(left, kSendfileStep));
        // A peer that went away shows as EPIPE, not as a signal that ends the process.
        ssize_t n =
            without_sigpipe([&] { return ::sendfile(sock, file.fd->get(), &offset, step); });
        if (n > 0) {
            left -= static_cast<uint64_t>(n);
            // The head now shares a segment with file data; left corked, the last partial segment
            // could be held back.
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
        // As in `write_all`, the limit runs anew for each wait on a full socket.
        c.expire_in(options.write_timeout);
        waited = true;
        auto [wec] = co_await c.sock.async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (wec || c.closed)
            co_return false;
    }
    // Still corked only when the file part is empty; the head is waiting in the kernel and must be
    // released.
    if (corked)
        set_cork(sock, false);
    if (waited)
        c.no_deadline();
    co_return true;
}

}  // namespace velta::http
