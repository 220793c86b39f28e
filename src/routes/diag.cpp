/*
 * Streams random bytes for a throughput test and turns down the generic request endpoint. The
 * download settles its size from the query first, then hands the response a producer that makes
 * one piece per call, so the whole download is never held in memory by this code.
 */
#include "routes/diag.hpp"

#include "routes/answers.hpp"
#include "routes/query_map.hpp"

#include <source_protocol/error_code.hpp>
#include <source_protocol/wire.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velta::routes {
namespace {

constexpr uint64_t kMaxBytesValue = 999'999'999;

// ASCII digits with a value of 1 to 999999999 (leading zeros allowed).
std::optional<uint64_t> byte_count(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The limit is checked after each digit, so `value` stays below ten billion and cannot
        // overflow, however long the text. "007" gives 7; "1000000000" is refused at its last
        // digit.
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > kMaxBytesValue)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

// The next piece of a download of `left` more bytes; nothing at the end.
// A failing random source throws, which ends the stream short.
struct RandomPieces {
    // Counts down with each piece: 150000 bytes come as 65536, 65536 and 18928, then nothing.
    uint64_t left;

    std::optional<std::string> next() {
        if (left == 0)
            return std::nullopt;
        const auto n = static_cast<size_t>(std::min(left, kDownloadChunkBytes));
        std::string piece(n, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(piece.data()), static_cast<int>(n)) != 1)
            throw std::runtime_error("random source failed");
        left -= n;
        return piece;
    }
};

}  // namespace

Task<http::Response> handle_diag_download(const AppState&, http::Request& req) {
    uint64_t count = kDownloadDefaultBytes;
    const QueryMap query = parse_query_map(req.query);
    if (auto text = one(query, "bytes")) {
        auto asked = byte_count(*text);
        if (!asked)
            co_return http::Response::json(
                400, source_protocol::ErrorBody::bad_field("bytes").to_json());
        // A valid but larger wish is cut to the maximum, not refused: 300000000 becomes 209715200.
        count = std::min(*asked, kDownloadMaxBytes);
    }
    auto pieces = std::make_shared<RandomPieces>(RandomPieces{count});
    http::Response res;
    res.headers.set("Content-Type", "application/octet-stream");
    res.headers.set("Cache-Control", "no-store");
    // The shared pointer keeps the countdown alive after this handler returns, and copies of the
    // producer share it. `count` must equal the sum of the pieces.
    res.body = http::StreamBody{
        [pieces]() -> Task<std::optional<std::string>> { co_return pieces->next(); }, count};
    co_return res;
}

Task<http::Response> handle_request(const AppState&, http::Request&) {
    co_return error_response(source_protocol::ErrorCode::NotSupported);
}

}  // namespace velta::routes
