/*
 * Checks the three stages that turn raw bytes into a request: HeadScanner finds where a head
 * begins and ends, parse_request_head turns a complete head into a RequestHead or a HeadError, and
 * ChunkedDecoder unpacks a chunked body. Each stage is driven by tables of inputs with the
 * expected outcome. The scanner and the decoder keep state between calls, so their rows run twice,
 * once with all the data and once byte by byte, and both runs must agree.
 */
#include "http_head.hpp"
#include "http_body.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

namespace velta::http::http_head_test {
namespace {

// Serves two purposes: it is the length reported for a Content-Length too big for 64 bits, and a
// body limit so high that only an overflowing chunk size can exceed it.
constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

TEST(ParseRequestHead, AcceptsWellFramedHeads) {
    struct Case {
        const char* head;
        const char* path;
        const char* query;
        const char* host;  // the Host a handler sees; null for none
        // Major times ten plus minor. A later minor version is treated as 1.1, so HTTP/1.2 is
        // expected as 11.
        unsigned version;
        // Empty list elements count for nothing: a Transfer-Encoding of "," followed by a second
        // field "chunked" is plain chunked framing.
        Framing framing;
        // Zero unless the framing is length. Digits are read as decimal even with a leading zero,
        // so "012" is 12, and a value past 64 bits saturates to kHuge instead of wrapping to a
        // small length.
        uint64_t length;
        // Defaults to true for 1.1 and false for 1.0, where Connection: Keep-Alive turns it on. A
        // close option wins over keep-alive in the same list, and options match in any case.
        bool keep_alive;
        // Set only for 1.1: the HTTP/1.0 row sends the same Expect field and must still get false.
        bool expect_continue;
    };
    const Case cases[] = {
        {"GET /a/b?c=d&e HTTP/1.1\r\nHost: x\r\n\r\n", "/a/b", "c=d&e", "x", 11, Framing::none, 0,
         true, false},
        // Absolute form: the authority of the target replaces the Host field.
        {"GET http://media.lan:8420/api/v1/health?x=1 HTTP/1.1\r\nHost: other\r\n\r\n",
         "/api/v1/health", "x=1", "media.lan:8420", 11, Framing::none, 0, true, false},
        {"GET HTTPS://h HTTP/1.1\r\nHost: h\r\n\r\n", "/", "", "h", 11, Framing::none, 0, true,
         false},
        {"GET http://h?q HTTP/1.1\r\nHost: h\r\n\r\n", "/", "q", "h", 11, Framing::none, 0, true,
         false},
        {"GET http://[::1]:80/x HTTP/1.0\r\n\r\n", "/x", "", "[::1]:80", 10, Framing::none, 0,
         false, false},
        {"GET / HTTP/1.0\r\n\r\n", "/", "", nullptr, 10, Framing::none, 0, false, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "/", "", nullptr, 10, Framing::none, 0,
         true, false},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n", "/", "", "x", 11,
         Framing::none, 0, false, false},
        {"GET / HTTP/1.2\r\nHost: [::1]:8420\r\n\r\n", "/", "", "[::1]:8420", 11, Framing::none, 0,
         true, false},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "/", "", "", 11, Framing::none, 0, true, false},
        {"POST /e HTTP/1.1\r\nhost: x\r\nContent-Length: 012\r\n\r\n", "/e", "", "x", 11,
         Framing::length, 12, true, false},
        {"PUT /e HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n"
         "Content-Length: 99999999999999999999999\r\n\r\n",
         "/e", "", "x", 11, Framing::length, kHuge, true, true},
        {"PUT /e HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", "/e", "", nullptr,
         10, Framing::length, 1, false, false},
        {"POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", "/e", "", "x", 11,
         Framing::chunked, 0, true, false},
        {"POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         "/e", "", "x", 11, Framing::chunked, 0, true, false},
        // Field names in any case; names of the same length that differ count for nothing.
        {"POST /e HTTP/1.1\r\nHOST: x\r\nCONTENT-LENGTH: 5\r\nCONNECTION: close\r\n\r\n", "/e", "",
         "x", 11, Framing::length, 5, false, false},
        {"POST /e HTTP/1.1\r\nHost: x\r\nHosx: a b\r\nContent-Lengtx: 5\r\nConnectioX: close\r\n"
         "Expecx: 100-continue\r\nTransfer-Encodinx: chunked\r\n\r\n",
         "/e", "", "x", 11, Framing::none, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto parsed = parse_request_head(c.head);
        // The message is evaluated only when the assertion fails, which is when the variant holds
        // a HeadError, so the std::get in it does not throw.
        ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed))
            << std::get<HeadError>(parsed).reason;
        const auto& head = std::get<RequestHead>(parsed);
        EXPECT_EQ(head.path, c.path);
        EXPECT_EQ(head.query, c.query);
        // A null host and an empty one differ: "Host:" with no value must be present as "", while
        // a 1.0 request without the field must have no host entry at all.
        if (c.host) {
            // The count shows that the authority of an absolute target takes the place of the Host
            // field and is not added beside it; two entries would let readers disagree about the
            // host.
            EXPECT_EQ(head.headers.count("host"), 1u);
            EXPECT_EQ(head.headers.get("host").value_or("(none)"), c.host);
        } else {
            EXPECT_FALSE(head.headers.contains("host"));
        }
        EXPECT_EQ(head.version, c.version);
        EXPECT_EQ(head.framing, c.framing);
        EXPECT_EQ(head.content_length, c.length);
        EXPECT_EQ(head.keep_alive, c.keep_alive);
        EXPECT_EQ(head.expect_continue, c.expect_continue);
    }
}

TEST(ParseRequestHead, KeepsFieldsInOrderWithTheirWhiteSpaceTrimmed) {
    auto parsed = parse_request_head(
        "GET / HTTP/1.1\r\nHost: x\r\nX-A:  a b \t\r\nx-a:\tsecond\r\nX-Empty:\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed));
    const auto& fields = std::get<RequestHead>(parsed).headers.fields();
    // Host is fields[0]. X-A and x-a stay two entries although their names match without case, and
    // the name keeps the case it was sent in. Only the outer blanks go: "  a b \t" becomes "a b".
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1].name, "X-A");
    EXPECT_EQ(fields[1].value, "a b");
    EXPECT_EQ(fields[2].value, "second");
    EXPECT_EQ(fields[3].value, "");
}

TEST(ParseRequestHead, RefusesAmbiguousFramingTargetsAndHosts) {
    struct Case {
        const char* head;
        // 400 stands for a malformed or ambiguous head, 501 for a coding list that ends in chunked
        // but also names gzip, and 505 for a well-formed version whose major number is not 1.
        // "HTTP/1" and "http/1.1" are malformed, hence 400.
        unsigned status;
    };
    const Case cases[] = {
        // Transfer-Encoding that a peer could frame differently (RFC 9112 §6.1, §6.3).
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: identity\r\n\r\n",
         400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;q=1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        // Content-Length.
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x10\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", 400},
        // Host.
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET http://h/ HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: :80\r\n\r\n", 400},
        // Targets other than origin and absolute form.
        {"GET api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", 400},
        {"GET http:// HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET ftp://h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        // Request line.
        {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", 400},
        {"GET /\tx HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {" GET / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/1\r\nHost: x\r\n\r\n", 400},
        {"GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505},
        // Field lines.
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\n: empty name\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x7fz\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nX[A]: a\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto parsed = parse_request_head(c.head);
        ASSERT_TRUE(std::holds_alternative<HeadError>(parsed));
        EXPECT_EQ(std::get<HeadError>(parsed).status, c.status);
    }
}

TEST(HeadScanner, FindsTheEndOfTheHeadOrRefusesBrokenLines) {
    struct Case {
        std::string data;
        // The limit is inclusive: the 27-byte head passes with 27 and is refused with 431 at 26.
        // Data without a line end is refused too once it is over the limit, as 40 bytes against 32
        // show.
        size_t limit;
        HeadScanner::State state;
        // Offset of the first byte of the request line. Blank lines sent ahead are skipped: with
        // "\r\n\r\n" in front, the head runs from 4 up to, but not including, 4 + 27 = 31.
        size_t begin;
        size_t end;  // or the status when refused
    };
    using S = HeadScanner::State;
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";  // 27 bytes
    const Case cases[] = {
        {head + "GET /next", 1024, S::complete, 0, 27},
        {"\r\n\r\n" + head, 1024, S::complete, 4, 31},
        {head.substr(0, 26), 1024, S::need_more, 0, 0},
        {head.substr(0, 25), 1024, S::need_more, 0, 0},
        {"\r\n", 1024, S::need_more, 0, 0},
        {"GET / HTTP/1.1\nHost: x\n\n", 1024, S::refused, 0, 400},
        {"GET / HTTP/1.1\r\nHost: x\rY\r\n\r\n", 1024, S::refused, 0, 400},
        {"\n", 1024, S::refused, 0, 400},
        {head, 27, S::complete, 0, 27},
        {head, 26, S::refused, 0, 431},
        {std::string(40, 'a'), 32, S::refused, 0, 431},
        {std::string(40, 'a'), 64, S::need_more, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // Whole, and one byte at a time as a trickling client sends it.
        for (bool trickle : {false, true}) {
            // Each run needs a new scanner, because one that has seen data carries its progress
            // into the next scan.
            HeadScanner scanner;
            S state = S::need_more;
            if (trickle) {
                // Every call gets the whole prefix received so far, not just the new byte. The
                // loop ends at the first state other than need_more, so in the first row it stops
                // at n = 27 and the bytes of "GET /next" are not offered.
                for (size_t n = 1; n <= c.data.size() && state == S::need_more; ++n)
                    state = scanner.scan(std::string_view(c.data).substr(0, n), c.limit);
            } else {
                state = scanner.scan(c.data, c.limit);
            }
            EXPECT_EQ(state, c.state) << "trickle " << trickle;
            if (c.state == S::complete) {
                EXPECT_EQ(scanner.begin(), c.begin);
                EXPECT_EQ(scanner.end(), c.end);
            } else if (c.state == S::refused) {
                EXPECT_EQ(scanner.error().status, c.end);
            }
        }
    }
}

TEST(ChunkedDecoder, DecodesChunksAndRefusesBrokenOrOversizedBodies) {
    struct Case {
        std::string data;
        // Counts decoded body bytes over all chunks, inclusive: ten bytes pass a limit of 10, and
        // one more chunk of size 1 is too_large. Sizes are hexadecimal, so "11" means 17 and
        // exceeds 16 before any of its data arrives.
        uint64_t limit;
        ChunkedDecoder::State state;
        std::string body;
        // Bytes consumed up to the end of the body, framing included. In the first row that is 3
        // for "5\r\n", 7 for "hello\r\n", 3 for "0\r\n" and 2 for the last empty line, 15 in all;
        // "GET /" is left for the next request.
        size_t used;  // with done
    };
    using S = ChunkedDecoder::State;
    const Case cases[] = {
        {"5\r\nhello\r\n0\r\n\r\nGET /", 64, S::done, "hello", 15},
        {"5;name=\"v\"\r\nhello\r\n6 ; x\r\n world\r\n000\r\nExpires: never\r\nX: \r\n\r\n", 64,
         S::done, "hello world", 62},
        {"0\r\n\r\n", 0, S::done, "", 5},
        {"A\r\n0123456789\r\n0\r\n\r\n", 10, S::done, "0123456789", 20},
        {"5\r\nhello\r\n", 64, S::need_more, "", 0},
        {"5\r\nhello\r\n0\r\n\r", 64, S::need_more, "", 0},
        {"5\r\nhelloX\r\n", 64, S::bad, "", 0},
        {"5\r\nhello\n0\r\n\r\n", 64, S::bad, "", 0},
        {"x\r\n", 64, S::bad, "", 0},
        {"\r\n", 64, S::bad, "", 0},
        {"5\nhello", 64, S::bad, "", 0},
        {"5\r\rhello", 64, S::bad, "", 0},
        {"5;a\x01\r\nhello", 64, S::bad, "", 0},
        {"0\r\nno colon\r\n\r\n", 64, S::bad, "", 0},
        {"0\r\n folded: x\r\n\r\n", 64, S::bad, "", 0},
        {"0\r\n: x\r\n\r\n", 64, S::bad, "", 0},
        {"11\r\n", 16, S::too_large, "", 0},
        {"ffffffffffffffffffffffff\r\n", kHuge, S::too_large, "", 0},
        {"A\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\n", 10, S::too_large, "", 0},
        {std::string(40, '0') + "\r\n\r\n", 64, S::bad, "", 0},  // a size line over its limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        for (bool trickle : {false, true}) {
            // The second argument bounds a size line apart from the body limit: 40 zeros would
            // mean size 0, yet are bad rather than too_large.
            ChunkedDecoder decoder(c.limit, 32);
            std::string body;
            S state = S::need_more;
            size_t used_total = 0;
            if (trickle) {
                for (size_t i = 0; i < c.data.size() && state == S::need_more; ++i) {
                    // feed reports what it took from this one piece, so the trickled run has to
                    // add the counts up to compare them with the single call below.
                    size_t used = 0;
                    state = decoder.feed(std::string_view(c.data).substr(i, 1), used, &body);
                    used_total += used;
                }
            } else {
                state = decoder.feed(c.data, used_total, &body);
            }
            EXPECT_EQ(state, c.state) << "trickle " << trickle;
            // Body and used are compared only for done. The empty values in the other rows are not
            // checked, since a decoder that stops early may already have appended data to body.
            if (c.state == S::done) {
                EXPECT_EQ(body, c.body);
                EXPECT_EQ(used_total, c.used);
            }
        }
    }
}

}  // namespace
}  // namespace velta::http::http_head_test
