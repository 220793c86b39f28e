// Fuzzes the request reading of the connection loop: the input is what a
// client sends on one connection. Heads are found, parsed and their bodies
// framed request after request, as the connection does, with the same limits.
// Checks that an accepted head is routable and unambiguous, that every refusal
// is one of the expected answers, and that reading in pieces gives what
// reading at once gives.
#include "http_body.hpp"
#include "http_head.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace velta::http;

constexpr size_t kHeaderLimit = 16 * 1024;  // ServerOptions::header_limit
constexpr uint64_t kBodyLimit = 16 * 1024;  // the router's default body limit

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

void check_head(const RequestHead& head) {
    check(!head.path.empty() && head.path.front() == '/');
    check(head.version == 10 || head.version == 11);
    const size_t hosts = head.headers.count("host");
    check(hosts == 1 || (hosts == 0 && head.version == 10));
    const size_t lengths = head.headers.count("content-length");
    const bool te = head.headers.contains("transfer-encoding");
    switch (head.framing) {
        case Framing::none:
            check(lengths == 0 && !te);
            break;
        case Framing::length:
            check(lengths == 1 && !te);
            break;
        case Framing::chunked:
            check(lengths == 0 && te && head.version == 11);
            break;
    }
    check(!head.expect_continue || head.version == 11);
    check(!has_line_break(head.method) && !has_line_break(head.target));
    for (const auto& f : head.headers) {
        check(!f.name.empty() && !has_line_break(f.name) && !has_line_break(f.value));
        check(f.name.find(':') == std::string::npos);
    }
}

// Scans `data` whole and in two pieces; both must agree.
HeadScanner::State scan(std::string_view data, HeadScanner& scanner) {
    HeadScanner pieces;
    const size_t cut = data.size() / 3;
    auto first = pieces.scan(data.substr(0, cut), kHeaderLimit);
    auto whole = scanner.scan(data, kHeaderLimit);
    if (first == HeadScanner::State::need_more) {
        check(pieces.scan(data, kHeaderLimit) == whole);
        if (whole == HeadScanner::State::complete)
            check(pieces.begin() == scanner.begin() && pieces.end() == scanner.end());
    } else {
        // Settled on the first piece: the whole input settles the same way.
        check(first == whole);
    }
    return whole;
}

// Decodes a chunked body whole, in two pieces and without keeping the data;
// returns the bytes it used, or nothing when the connection would stop.
std::optional<size_t> chunked(std::string_view data) {
    ChunkedDecoder decoder(kBodyLimit, kHeaderLimit);
    std::string body;
    size_t used = 0;
    auto state = decoder.feed(data, used, &body);
    check(used <= data.size());
    check(body.size() == decoder.decoded() && body.size() <= kBodyLimit);

    ChunkedDecoder dropping(kBodyLimit, kHeaderLimit);
    size_t dropped_used = 0;
    check(dropping.feed(data, dropped_used, nullptr) == state && dropped_used == used);

    ChunkedDecoder pieces(kBodyLimit, kHeaderLimit);
    std::string piece_body;
    const size_t cut = data.size() / 2;
    size_t first_used = 0;
    auto first = pieces.feed(data.substr(0, cut), first_used, &piece_body);
    if (first == ChunkedDecoder::State::need_more) {
        check(first_used == cut);
        size_t second_used = 0;
        auto second = pieces.feed(data.substr(cut), second_used, &piece_body);
        check(second == state);
        if (state == ChunkedDecoder::State::done)
            check(first_used + second_used == used && piece_body == body);
    } else {
        check(first == state);
    }
    if (state != ChunkedDecoder::State::done)
        return std::nullopt;
    return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // One request after another while the connection would stay open.
    while (!input.empty()) {
        HeadScanner scanner;
        auto state = scan(input, scanner);
        if (state == HeadScanner::State::need_more)
            break;
        if (state == HeadScanner::State::refused) {
            check(scanner.error().status == 400 || scanner.error().status == 431);
            break;
        }
        check(scanner.begin() < scanner.end() && scanner.end() <= input.size());
        check(scanner.end() <= kHeaderLimit);
        std::string_view text = input.substr(scanner.begin(), scanner.end() - scanner.begin());
        check(text.ends_with("\r\n\r\n"));
        auto parsed = parse_request_head(text);
        if (auto* error = std::get_if<HeadError>(&parsed)) {
            check(error->status == 400 || error->status == 501 || error->status == 505);
            break;
        }
        const auto& head = std::get<RequestHead>(parsed);
        check_head(head);
        input.remove_prefix(scanner.end());
        if (head.framing == Framing::length) {
            if (head.content_length > kBodyLimit || head.content_length > input.size())
                break;  // 413, or waiting for the body
            input.remove_prefix(static_cast<size_t>(head.content_length));
        } else if (head.framing == Framing::chunked) {
            auto used = chunked(input);
            if (!used)
                break;
            input.remove_prefix(*used);
        }
        if (!head.keep_alive)
            break;
    }
    return 0;
}
