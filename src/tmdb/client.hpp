// The thin client of the TMDB web API (v3 paths): one HTTP client with TLS
// shared by the process, the shared rate limit (20 requests in any second),
// 429 with Retry-After, and the three kinds of failure callers act on.
#pragma once

#include "task.hpp"
#include "tmdb/key.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velta::tmdb {

struct TmdbFailure {
    enum class Kind {
        refused,      // 401
        missing,      // 400, 404, 422
        unavailable,  // anything else: other statuses, transport, time-out, 429 after retries, bad
                      // JSON
    };
    Kind kind = Kind::unavailable;
    std::string message;  // for the log; never shown to a client as is
};

template <class T>
using TmdbResult = boost::system::result<T, TmdbFailure>;

// Query pairs in order; a pair without a value is left out.
using QueryPairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The wait a 429 asks for: no header or an empty one 1 s; digits that many
// seconds; an HTTP date the time until then (1 s when past or unreadable);
// always clamped to 1 … 60 s.
std::chrono::seconds retry_after_duration(std::optional<std::string_view> header,
                                          std::chrono::system_clock::time_point now);

// At most `limit` starts in any sliding `window`. Thread-safe; a wait holds
// no lock and no thread.
class RateLimiter {
  public:
    explicit RateLimiter(std::size_t limit = 20,
                         std::chrono::steady_clock::duration window = std::chrono::seconds(1));
    // Returns once a start is allowed, and records it.
    Task<void> acquire();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// What every request of the process shares: the HTTP client, the base URL,
// the limiter. Built once at start.
class TmdbHttp {
  public:
    // Fails with "http client: <reason>" when the TLS client cannot be set up.
    // `request_limit` bounds each request from resolve to the last body byte.
    static Result<std::shared_ptr<TmdbHttp>> create(
        boost::asio::any_io_executor executor, std::string base_url,
        std::chrono::steady_clock::duration request_limit = std::chrono::seconds(10));

    const std::string& base_url() const;

    struct Impl;
    explicit TmdbHttp(std::unique_ptr<Impl> impl);
    ~TmdbHttp();
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// One use of the service with one credential. An interactive client (an
// owner waiting on the page) never waits out a 429.
class TmdbClient {
  public:
    TmdbClient(std::shared_ptr<TmdbHttp> http, KeyForm key, bool interactive);

    // GET base + path with the query pairs (then "api_key" for an API key, or
    // a bearer header for a read token), Accept: application/json, 10 s for
    // the whole request; the body parsed as JSON.
    Task<TmdbResult<nlohmann::json>> get(std::string path, QueryPairs query) const;

  private:
    std::shared_ptr<TmdbHttp> http_;
    KeyForm key_;
    bool interactive_ = false;
};

}  // namespace velta::tmdb
