/*
 * Turns a path and query pairs into one authenticated GET, and its answer into a JSON object or a
 * typed failure. `TmdbClient::get` prepares the request once; each try then takes a place in the
 * shared rate limit, runs on a fresh connection, and ends in a wait after a 429 or in a classified
 * status. Limiter, TLS context and base URL sit in `TmdbHttp::Impl`, so clients built on the same
 * `TmdbHttp` are held to one rate together. Transport errors are caught inside the exchange and
 * become failures that name the stage reached.
 */
#include "tmdb/client.hpp"

#include "config.hpp"
#include "http_date.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>

namespace velta::tmdb {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// 8388608 bytes; a longer body ends the read with `body_limit`, so one answer cannot fill the
// memory.
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Counts retries, not tries: a request that keeps getting 429 is sent 4 times before it fails.
constexpr int kMaxRetries = 3;

// ---- requests ----

bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Every byte outside the RFC 3986 unreserved set as %XX, so "+", "&", "="
// and non-ASCII text reach the service as data.
void append_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        if (is_unreserved(c)) {
            out += c;
        } else {
            // Where char is signed, byte 0xD0 would be negative and index outside `kHex`; as
            // unsigned it gives "%D0".
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
}

bool valid_port(std::string_view port) {
    // Five digits keep the sum below at 99999 or less, so it cannot overflow.
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Built once by `prepare` and reused unchanged by each retry.
struct Prepared {
    bool tls = false;
    std::string host;  // for the resolver, SNI and certificate checks
    bool host_is_name = false;
    std::string port;
    http::request<http::empty_body> request;
    std::string path;  // what messages name: never the query, which may hold the key
};

// What is taken out of the parser before it and the connection go away.
struct Answer {
    unsigned status = 0;
    std::optional<std::string> retry_after;
    std::string body;
};

TmdbFailure unavailable(const std::string& path, std::string_view what) {
    return TmdbFailure{TmdbFailure::Kind::unavailable, "tmdb " + path + ": " + std::string(what)};
}

std::string user_agent() {
    std::string agent = version_line();
    // Only the first space is replaced: "name 1.2" becomes the product form "name/1.2".
    if (auto space = agent.find(' '); space != std::string::npos)
        agent[space] = '/';
    return agent;
}

// Checks the joined URL and builds the request without any I/O, so a bad base URL fails before a
// place in the rate limit is taken. The query holds, in order, what the URL already carries, the
// pairs with a value, and the API key.
TmdbResult<Prepared> prepare(const std::string& base_url, const std::string& path,
                             const QueryPairs& query, const KeyForm& key) {
    std::string text = base_url + path;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return unavailable(path, "not a valid URL");
    // A view into `text`; whatever must outlive this call is copied into `out`.
    const boost::urls::url_view& url = *parsed;
    Prepared out;
    out.path = path;
    if (url.scheme_id() == boost::urls::scheme::https)
        out.tls = true;
    else if (url.scheme_id() != boost::urls::scheme::http)
        return unavailable(path, "not an http or https URL");
    if (url.has_userinfo())
        return unavailable(path, "URL with user info");
    // Gives an IPv6 literal without its brackets, as the resolver wants it; the Host header below
    // keeps them.
    out.host = url.host_address();
    if (out.host.empty())
        return unavailable(path, "URL without host");
    out.host_is_name = url.host_type() == boost::urls::host_type::name;
    if (url.has_port()) {
        if (!valid_port(url.port()))
            return unavailable(path, "URL with a bad port");
        out.port = url.port();
    } else {
        out.port = out.tls ? "443" : "80";
    }

    // Encoded parts are taken as they stand, so escapes in the URL are not encoded twice. A
    // request target cannot be empty, hence the "/".
    std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    std::string params = url.has_query() ? std::string(url.encoded_query()) : std::string();
    // Encodes name and value apart, with bare "=" and "&" between: a value "a&b=c" goes out as
    // "a%26b%3Dc" and stays one value.
    auto add = [&params](std::string_view name, std::string_view value) {
        if (!params.empty())
            params += '&';
        append_encoded(params, name);
        params += '=';
        append_encoded(params, value);
    };
    for (const auto& [name, value] : query) {
        if (value)
            add(name, *value);
    }
    if (key.kind == KeyForm::Kind::api_key)
        add("api_key", key.text);
    if (!params.empty())
        target += "?" + params;

    out.request = http::request<http::empty_body>(http::verb::get, target, 11);
    out.request.set(http::field::host, std::string(url.encoded_host_and_port()));
    out.request.set(http::field::user_agent, user_agent());
    out.request.set(http::field::accept, "application/json");
    if (key.kind == KeyForm::Kind::read_token)
        out.request.set(http::field::authorization, "Bearer " + key.text);
    // Asks for the connection to be closed, in step with `exchange`, which opens one for each
    // request.
    out.request.keep_alive(false);
    return out;
}

// Sends the request and reads the whole answer on a stream already connected, plain or TLS.
// `stage` is the caller's variable, moved on before each operation so that the caller's handler
// names the right step when one throws. The deadline the caller set on the stream holds here too.
template <class Stream>
Task<Answer> talk(Stream& stream, const http::request<http::empty_body>& request,
                  const char*& stage) {
    stage = "send";
    co_await http::async_write(stream, request, asio::use_awaitable);
    stage = "read";
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The parser applies its limits while bytes arrive, so both are set before the read.
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& response = parser.get();
    Answer out;
    out.status = response.result_int();
    if (auto it = response.find(http::field::retry_after); it != response.end())
        out.retry_after = std::string(it->value());
    out.body = std::move(response.body());
    co_return out;
}

std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout)
        return "timed out";
    if (ec == http::error::body_limit)
        return "answer body too large";
    if (ec == http::error::header_limit)
        return "answer header too large";
    return ec.message();
}

// 10000 ms reads "10 s", 1500 ms reads "1500 ms".
std::string limit_text(std::chrono::steady_clock::duration limit) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

// ---- Retry-After ----

std::chrono::seconds retry_after_duration(std::optional<std::string_view> header,
                                          std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    constexpr std::int64_t kMin = 1, kMax = 60;
    if (!header)
        return seconds(kMin);
    std::string_view text = trim_ascii(*header);
    if (text.empty())
        return seconds(kMin);
    std::int64_t wait = 0;
    // `text` is known to hold something here; on an empty range all_of would be true.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        for (char c : text) {
            wait = wait * 10 + (c - '0');
            // Leaving the loop here keeps a header of any length from overflowing: "99999" goes 9,
            // 99 and stops.
            if (wait > kMax) {
                wait = kMax;  // saturates; the clamp below makes no difference past 60
                break;
            }
        }
    } else if (auto date = parse_http_date(text); date && *date > now) {
        // Rounded up so the wait does not end before the named moment: 2.3 s to go becomes 3 s.
        wait = std::chrono::ceil<seconds>(*date - now).count();
    } else {
        wait = kMin;
    }
    // Lifts "0" to 1 s and cuts a date an hour ahead to 60 s.
    return seconds(std::clamp(wait, kMin, kMax));
}

// ---- RateLimiter ----

struct RateLimiter::State {
    std::mutex mutex;
    // Oldest first, since entries are appended under the mutex from a steady clock; the front is
    // therefore the next to leave the window.
    std::deque<std::chrono::steady_clock::time_point> starts;
    std::size_t limit;
    std::chrono::steady_clock::duration window;
};

RateLimiter::RateLimiter(std::size_t limit, std::chrono::steady_clock::duration window)
    : state_(std::make_shared<State>()) {
    // With 0 no start would be admitted, and `acquire` would call front() on an empty deque.
    state_->limit = limit == 0 ? 1 : limit;
    state_->window = window;
}

// Alternates two steps: under the lock, drop starts that left the window, then record this one or
// work out when the oldest leaves; without the lock, sleep until then. With the limit reached by
// starts from t = 0 to 0.4 s and a 1 s window, the next caller sleeps until t = 1 s. Waiters are
// not queued, so a woken one looks again and may have to sleep once more.
Task<void> RateLimiter::acquire() {
    // A copy in the coroutine frame keeps the state alive while suspended, even if the limiter is
    // destroyed.
    auto state = state_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::chrono::steady_clock::time_point wake;
        {
            // Released before the co_await below: the coroutine may resume on another thread, and
            // a mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(state->mutex);
            auto now = std::chrono::steady_clock::now();
            // "<=" matches the wake time below: a timer firing exactly at front + window finds
            // that start gone.
            while (!state->starts.empty() && state->starts.front() <= now - state->window)
                state->starts.pop_front();
            if (state->starts.size() < state->limit) {
                state->starts.push_back(now);
                co_return;
            }
            wake = state->starts.front() + state->window;
        }
        timer.expires_at(wake);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// ---- TmdbHttp ----

struct TmdbHttp::Impl {
    Impl(asio::any_io_executor ex, ssl::context tls_context, std::string url,
         std::chrono::steady_clock::duration limit)
        : executor(std::move(ex)),
          tls(std::move(tls_context)),
          base_url(std::move(url)),
          request_limit(limit) {}

    asio::any_io_executor executor;
    ssl::context tls;
    std::string base_url;
    // One limiter for the whole `TmdbHttp`; one per client would let their sum pass the rate.
    RateLimiter limiter;
    std::chrono::steady_clock::duration request_limit;
};

Result<std::shared_ptr<TmdbHttp>> TmdbHttp::create(
    asio::any_io_executor executor, std::string base_url,
    std::chrono::steady_clock::duration request_limit) {
    // Asio reports TLS set-up errors by throwing; the catch below turns them into a Result.
    try {
        ssl::context tls(ssl::context::tls_client);
        if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1)
            return fail("http client: cannot require TLS 1.2");
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        tls.set_default_verify_paths();
        tls.set_verify_mode(ssl::verify_peer);
        auto impl = std::make_unique<Impl>(std::move(executor), std::move(tls), std::move(base_url),
                                           request_limit);
        return std::make_shared<TmdbHttp>(std::move(impl));
    } catch (const boost::system::system_error& e) {
        return fail(std::string("http client: ") + e.what());
    }
}

TmdbHttp::TmdbHttp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where `Impl` is complete, as unique_ptr needs the full type to delete it.
TmdbHttp::~TmdbHttp() = default;

const std::string& TmdbHttp::base_url() const {
    return impl_->base_url;
}

namespace {

// One request on a fresh connection, on a strand of its own so that the
// resolver's watchdog never runs beside it. Each stage fails at the deadline.
Task<TmdbResult<Answer>> exchange(TmdbHttp::Impl& impl, const Prepared& prepared) {
    auto executor = co_await asio::this_coro::executor;
    // One fixed moment for resolver and stream alike, so time spent in one stage is missing from
    // the next. Waiting for the limiter comes earlier and is not counted.
    auto deadline = std::chrono::steady_clock::now() + impl.request_limit;
    const char* stage = "resolve";
    auto failed = [&](const boost::system::error_code& ec) {
        return unavailable(
            prepared.path,
            std::string(stage) + ": " +
                (ec == beast::error::timeout ? "timed out after " + limit_text(impl.request_limit)
                                             : describe(ec)));
    };
    try {
        // Shared with the watchdog's handler, which may still be queued when this coroutine has
        // finished.
        auto resolver = std::make_shared<tcp::resolver>(executor);
        asio::steady_timer watchdog(executor);
        watchdog.expires_at(deadline);
        // The resolver has no time limit of its own, so a timer cancels it. A cancelled timer
        // calls this with an error, and the resolver is left alone.
        auto on_deadline = [resolver](const boost::system::error_code& ec) {
            if (!ec)
                resolver->cancel();
        };
        watchdog.async_wait(std::move(on_deadline));
        // as_tuple returns the error instead of throwing, so the watchdog is cancelled on either
        // outcome.
        auto [resolve_ec, endpoints] = co_await resolver->async_resolve(
            prepared.host, prepared.port, asio::as_tuple(asio::use_awaitable));
        watchdog.cancel();
        if (resolve_ec) {
            // A resolve cut off by the watchdog reports an aborted operation; the clock shows that
            // it was the deadline.
            if (std::chrono::steady_clock::now() >= deadline)
                co_return failed(beast::error::timeout);
            co_return failed(resolve_ec);
        }

        stage = "connect";
        if (!prepared.tls) {
            beast::tcp_stream stream(executor);
            // Covers the later operations on this stream too, those in `talk` included.
            stream.expires_at(deadline);
            co_await stream.async_connect(endpoints, asio::use_awaitable);
            co_return co_await talk(stream, prepared.request, stage);
        }
        beast::ssl_stream<beast::tcp_stream> stream(executor, impl.tls);
        beast::get_lowest_layer(stream).expires_at(deadline);
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
        stage = "tls handshake";
        // SNI travels in the first handshake message, so it is set before the handshake, and it
        // carries names, not IP addresses.
        if (prepared.host_is_name &&
            SSL_set_tlsext_host_name(stream.native_handle(), prepared.host.c_str()) != 1) {
            co_return failed(boost::system::error_code(static_cast<int>(ERR_get_error()),
                                                       asio::error::get_ssl_category()));
        }
        // verify_peer checks the certificate chain; this adds that the certificate belongs to this
        // host.
        stream.set_verify_callback(ssl::host_name_verification(prepared.host));
        co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
        co_return co_await talk(stream, prepared.request, stage);
    } catch (const boost::system::system_error& e) {
        co_return failed(e.code());
    }
}

TmdbResult<nlohmann::json> classify(const Answer& answer, const std::string& path) {
    unsigned status = answer.status;
    if (status >= 200 && status < 300) {
        // The last argument turns exceptions off: a malformed body comes back as a discarded
        // value.
        auto doc = nlohmann::json::parse(answer.body, nullptr, false);
        if (doc.is_discarded())
            return unavailable(path, "answer is not JSON");
        if (!doc.is_object())
            return unavailable(path, "answer is not a JSON object");
        // Names the value side outright, as json converts from and to many types.
        return TmdbResult<nlohmann::json>(boost::system::in_place_value, std::move(doc));
    }
    std::string what = "HTTP " + std::to_string(status);
    if (status == 401)
        return TmdbFailure{TmdbFailure::Kind::refused, "tmdb " + path + ": " + what};
    if (status == 400 || status == 404 || status == 422)
        return TmdbFailure{TmdbFailure::Kind::missing, "tmdb " + path + ": " + what};
    return unavailable(path, what);
}

}  // namespace

// ---- TmdbClient ----

TmdbClient::TmdbClient(std::shared_ptr<TmdbHttp> http, KeyForm key, bool interactive)
    : http_(std::move(http)), key_(std::move(key)), interactive_(interactive) {}

Task<TmdbResult<nlohmann::json>> TmdbClient::get(std::string path, QueryPairs query) const {
    // Keeps `impl` valid to the end even if this client is destroyed meanwhile; the members are
    // read before the first co_await.
    auto http = http_;
    bool interactive = interactive_;
    auto& impl = http->impl();
    auto prepared = prepare(impl.base_url, path, query, key_);
    if (!prepared)
        co_return prepared.error();
    for (int retries = 0;; ++retries) {
        // Taken anew for each try, so retries count towards the shared rate.
        co_await impl.limiter.acquire();
        // `exchange` refers to `impl` and `prepared`; awaiting it below keeps this frame in place
        // until it is done.
        auto work = exchange(impl, *prepared);
        auto answer = co_await asio::co_spawn(asio::make_strand(impl.executor), std::move(work),
                                              asio::use_awaitable);
        if (!answer)
            co_return answer.error();
        // Retries 0, 1 and 2 wait and go round again; at 3 the next check ends the call.
        if (answer->status == 429 && !interactive && retries < kMaxRetries) {
            std::optional<std::string_view> header;
            if (answer->retry_after)
                header = *answer->retry_after;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(retry_after_duration(header, std::chrono::system_clock::now()));
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        if (answer->status == 429 && !interactive)
            co_return unavailable(path,
                                  "HTTP 429 after " + std::to_string(kMaxRetries) + " retries");
        // A 429 for an interactive client arrives here at once and becomes `unavailable`.
        co_return classify(*answer, path);
    }
}

}  // namespace velta::tmdb
